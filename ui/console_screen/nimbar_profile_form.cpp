/*
 * Links the dialog's six positional texts to named profile fields and hands them to the shared
 * check and document builder. Position is the only link between a text and its field, so
 * initialTexts(), submit() and the error list must keep the same order.
 */
#include "ui/console_screen/nimbar_profile_form.h"

#include "ui/console/nimbar_profile.h"

namespace vantora::ui::console {

QStringList NimbarProfileForm::initialTexts() const {
  const NimbarProfileFields fields;
  return {fields.name, fields.server, fields.port, fields.key, fields.sessionContext,
          fields.healthUrl};
}

QString NimbarProfileForm::submit(const QStringList& texts) {
  // Any other length gives the empty text before an index is read, and leaves the shown errors
  // unchanged.
  if (texts.size() != int(kNimbarFieldCount)) return {};
  const NimbarProfileFields fields{.name = texts[0],
                                   .server = texts[1],
                                   .port = texts[2],
                                   .key = texts[3],
                                   .sessionContext = texts[4],
                                   .healthUrl = texts[5]};
  QStringList errors;
  for (const std::optional<QString>& error : CheckNimbarFields(fields)) {
    // A field that passes still adds an empty string, so an error keeps its field's index.
    errors.append(error.value_or(QString()));
  }
  if (errors != errors_) {
    errors_ = errors;
    emit errorsChanged();
  }
  return NimbarProfileDocument(fields).value_or(QString());
}

void NimbarProfileForm::reset() {
  if (errors_ == QStringList(6)) return;
  errors_ = QStringList(6);
  emit errorsChanged();
}

}  // namespace vantora::ui::console
