#include "ui/theme/type_scale.h"

#include <array>

namespace vantora::ui::theme {
namespace {

constexpr int kRegular = 400;
constexpr int kMedium = 500;
constexpr int kSemiBold = 600;
constexpr int kBold = 700;
constexpr int kExtraBold = 800;

constexpr auto kStyles = std::to_array<NamedTextStyle>({
    // The theme's base styles.
    {"bodyMedium", {14, kRegular, 1.5, 0}},
    {"titleMedium", {16, kMedium, 1.35, 0}},
    // Buttons of the theme and of the glass theme.
    {"filledButton", {15, kRegular, 0, 0}},
    {"outlinedButton", {14, kRegular, 0, 0}},
    {"textButton", {14, kRegular, 0, 0}},
    {"segmentedButton", {14, kRegular, 0, 0}},
    {"glassButton", {15, kSemiBold, 0, 0}},
    {"glassTextButton", {14, kMedium, 0, 0}},
    {"connectButton", {16, kSemiBold, 0, 0}},
    // Dialogs, list tiles, app bars and chips.
    {"dialogTitle", {22, kBold, 1.25, 0}},
    {"dialogContent", {15, kRegular, 1.5, 0}},
    {"listTileTitle", {15, kMedium, 1.35, 0}},
    {"listTileSubtitle", {13, kRegular, 1.5, 0}},
    {"appBarTitle", {22, kMedium, 0, 0}},
    {"chipLabel", {13, kRegular, 0, 0}},
    {"tooltip", {12, kRegular, 0, 0}},
    // The shell.
    {"wordmark", {22, kBold, 0, -0.3}},
    {"topDestination", {15, kMedium, 0, 0}},
    {"bottomBarLabel", {11.5, kRegular, 1.1, 0}},
    {"sectionTitle", {28, kExtraBold, 0, -0.8}},
    {"sectionTitleWide", {34, kExtraBold, 0, -0.8}},
    {"placeholderBody", {15, kRegular, 1.5, 0}},
    // Surfaces and controls.
    {"notice", {13, kRegular, 1.5, 0}},
    {"snackBar", {14, kRegular, 1.4, 0}},
    {"emptyStateMessage", {14, kRegular, 1.5, 0}},
    {"choiceLabel", {14, kMedium, 0, 0}},
    {"atmosphereSectionTitle", {12, kMedium, 1.4, 0.2}},
    {"optionCaption", {13, kRegular, 0, 0}},
    {"optionValue", {16, kRegular, 0, 0}},
    // The connection panel.
    {"promptTitle", {44, kExtraBold, 1.05, -1.6}},
    {"promptTitleWide", {60, kExtraBold, 1.05, -1.6}},
    // The home outside the connection panel: the status heading, the line under it, the
    // subscription card's title and status line, and the subscription tile's line.
    {"statusHeading", {28, kSemiBold, 1.25, -0.4}},
    {"statusSubtitle", {16, kRegular, 1.55, 0}},
    {"subscriptionCardTitle", {30, kExtraBold, 1.05, -0.6}},
    {"cardStatusLine", {15, kRegular, 1.45, 0}},
    {"tileLine", {14, kRegular, 1.4, 0}},
});

}  // namespace

std::span<const NamedTextStyle> TextStyles() { return kStyles; }

std::optional<TextStyle> FindTextStyle(std::string_view role) {
  for (const NamedTextStyle& s : kStyles) {
    if (s.role == role) return s.style;
  }
  return std::nullopt;
}

}  // namespace vantora::ui::theme
