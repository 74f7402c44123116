// The Nimbar profile dialog's decisions: the fields' initial texts, and the submit that checks
// every field (on its text trimmed of white space) and gives the compact profile document, or
// nothing with each field's error to show under it. The form keeps no field's text itself and
// never logs one: the key lives only in the dialog's masked field while it is open.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <QStringList>

namespace vantora::ui::console {

class NimbarProfileForm : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The six fields' initial texts and their errors, in the order of the form.
  Q_PROPERTY(QStringList initialTexts READ initialTexts CONSTANT)
  Q_PROPERTY(QStringList errors READ errors NOTIFY errorsChanged)

 public:
  explicit NimbarProfileForm(QObject* parent = nullptr) : QObject(parent) {}

  QStringList initialTexts() const;
  QStringList errors() const { return errors_; }

  // The document when every field passes (the errors cleared), else the empty text with the
  // errors shown.
  Q_INVOKABLE QString submit(const QStringList& texts);
  // A fresh dialog shows no errors.
  Q_INVOKABLE void reset();

 signals:
  void errorsChanged();

 private:
  QStringList errors_ = QStringList(6);
};

}  // namespace vantora::ui::console
