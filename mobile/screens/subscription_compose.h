// The subscription card's and details sheet's decisions, in plain C++ over their inputs: what a
// press of the save button does with the field's text, the Russian message for a failed save,
// the card's save label, and whether the details open as a dialog or a bottom sheet.
#pragma once

#include <string>
#include <string_view>

namespace vantora::mobile {

inline constexpr std::string_view kPasteLinkText = "Вставьте ссылку на подписку Vantora";
inline constexpr std::string_view kSubscriptionSavedText = "Подписка сохранена";

struct CardSaveDecision {
  enum Kind {
    kRefuseEmpty,     // show kPasteLinkText, save nothing
    kAlreadySaved,    // the field still shows the stored link: report it saved, save nothing
    kSave,            // hand `link` to the owner's save action
  };
  Kind kind = kRefuseEmpty;
  std::string link;
};

// `field` is the link field's text; `maskedLink` the stored link as the card shows it.
CardSaveDecision DecideCardSave(std::string_view field, bool hasSubscription,
                                std::string_view maskedLink);

// "Вставить и сохранить" with a clipboard offer, else "Сохранить" with a subscription, else
// "Сохранить подписку".
std::string CardSaveLabel(bool clipboardOffer, bool hasSubscription);

// The message for a failed save: a known failure in the user's words, a Russian message without
// technical words as it is, anything else the generic text. `botHandle` is the service's bot.
std::string formatMobileSubscriptionError(std::string_view errorText, std::string_view botHandle);

enum class DetailsForm { dialog, bottomSheet };
inline constexpr double kDetailsDialogMinWidth = 760;
inline constexpr double kDetailsMaxWidth = 520;
DetailsForm DetailsFormForWidth(double screenWidth);

}  // namespace vantora::mobile
