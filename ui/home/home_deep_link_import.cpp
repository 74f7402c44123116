/*
 * Takes a deep link from the start arguments or from the running program to a stored subscription.
 * Both routes meet in handle(), which filters, validates and normalises the text, then holds it in
 * pending_ until answer() saves or discards it. From acceptance to the end of answer(), importing_
 * keeps a further valid link out.
 */
#include "ui/home/home_deep_link_import.h"

#include "ui/home/home_subscription_link.h"
#include "ui/subscription/subscription_card_helper.h"
#include "ui/vuru/vuru_subscription_validator.h"

namespace vantora::ui::home {
namespace {

using Validator = vuru::VuruSubscriptionValidator;

// The first start argument that is a deep link: only the two exact spellings of the scheme.
std::optional<QString> StartDeepLink(const QStringList& arguments) {
  for (const QString& argument : arguments) {
    const QString trimmed = argument.trimmed();
    if (trimmed.startsWith(u"vantora://") || trimmed.startsWith(u"VANTORA://")) return trimmed;
  }
  return std::nullopt;
}

}  // namespace

HomeDeepLinkImport::HomeDeepLinkImport(QStringList startArguments, HomeSubscriptionLink* link,
                                       QObject* parent)
    : QObject(parent), start_arguments_(std::move(startArguments)), link_(link) {}

HomeDeepLinkImport::~HomeDeepLinkImport() = default;

QString HomeDeepLinkImport::maskedLink() const {
  return pending_ ? subscription::maskSubscriptionUrl(*pending_) : QString();
}

void HomeDeepLinkImport::firstFrameDrawn() {
  if (start_link_handled_) return;
  // Set before the search, so start arguments without a deep link are not searched again either.
  start_link_handled_ = true;
  if (std::optional<QString> link = StartDeepLink(start_arguments_)) handle(*link);
}

void HomeDeepLinkImport::handle(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty() || trimmed.startsWith(QString::fromUtf8(kDeepLinkTestCrash))) return;
  // Checked ahead of importing_, so a malformed link is reported even while another awaits its
  // answer.
  if (!Validator::isValidVantoraSubscriptionUrl(trimmed)) {
    return link_->ShowRefusal(
        QString::fromUtf8("Неверный формат ссылки. Требуется HTTPS-ссылка на домен Vantora"));
  }
  // A second link that arrives while the first waits for an answer is dropped.
  if (importing_) return;
  std::optional<QString> link = Validator::normalizeSubscriptionUrl(trimmed);
  if (!link) return;
  importing_ = true;
  pending_ = std::move(link);
  emit changed();
}

void HomeDeepLinkImport::answer(bool confirmed) {
  if (!pending_) return;
  const QString link = *pending_;
  // Cleared before saving, so dialogOpen() is already false if SaveImported triggers a repaint;
  // importing_ stays set until the save call returns.
  pending_.reset();
  if (confirmed) link_->SaveImported(link);
  importing_ = false;
  emit changed();
}

}  // namespace vantora::ui::home
