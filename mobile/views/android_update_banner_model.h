// What the Android update card and its choice sheet show, decided from the Android update
// controller: visibility, the title and installed version, the change lines or notes, the close
// button, the action area by the run's state (progress, the check, the installer's start, the
// error with a retry, or the update button) and the card's palette in either theme; the sheet's
// title. The views (AndroidUpdateBanner.qml, AndroidUpdateChoiceSheet.qml) only draw these;
// their controls call back here.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QObject>
#include <QString>
#include <QStringList>

#include "mobile/update/android_update_controller.h"

namespace vantora::mobile::views {

class AndroidUpdateBannerModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the Android home")
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  Q_PROPERTY(bool mandatory READ mandatory NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
  Q_PROPERTY(QStringList changes READ changes NOTIFY changed)
  Q_PROPERTY(QString notes READ notes NOTIFY changed)
  Q_PROPERTY(bool canDismiss READ canDismiss NOTIFY changed)
  // "progress", "verifying", "installing", "error" or "update".
  Q_PROPERTY(QString actionPart READ actionPart NOTIFY changed)
  Q_PROPERTY(bool progressDeterminate READ progressDeterminate NOTIFY changed)
  Q_PROPERTY(double progressFraction READ progressFraction NOTIFY changed)
  Q_PROPERTY(QString progressLine READ progressLine NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(QString sheetTitle READ sheetTitle NOTIFY changed)

 public:
  explicit AndroidUpdateBannerModel(update::AndroidUpdateController* controller, QObject* parent = nullptr);

  bool shown() const;
  bool mandatory() const;
  QString title() const;
  QString subtitle() const;
  QStringList changes() const;
  QString notes() const;
  bool canDismiss() const;
  QString actionPart() const;
  bool progressDeterminate() const;
  double progressFraction() const;
  QString progressLine() const;
  QString errorText() const;
  QString sheetTitle() const;

  // The card's colours in the light (`dark` false) or dark theme.
  Q_INVOKABLE QColor background(bool dark) const;
  Q_INVOKABLE QColor border(bool dark) const;
  Q_INVOKABLE QColor accent(bool dark) const;

  // The update button: the run at once when packages may be installed, else the choice sheet.
  Q_INVOKABLE void update();
  Q_INVOKABLE void retry();
  Q_INVOKABLE void cancel();
  Q_INVOKABLE void dismiss();
  // The sheet's three routes (the sheet closes itself first).
  Q_INVOKABLE void allowAndUpdate();
  Q_INVOKABLE bool openBrowser();
  Q_INVOKABLE bool openTelegram();

 signals:
  void changed();
  // The update button found that packages may not be installed: the view opens the sheet.
  void choiceSheetRequested();

 private:
  update::AndroidUpdateController* controller_;
};

}  // namespace vantora::mobile::views
