// What the update card on the home screen shows, decided from the update controller's state:
// visibility, the titles, the changes or notes, which lower part is drawn (progress, publisher
// check, launch, error, actions) with its texts, whether the hide button is offered, and the
// card's colours (ordinary, or the amber palette of a mandatory update) in either theme. The
// card itself (WindowsUpdateBanner.qml) only draws these; its buttons call back here.
#pragma once

#include <QColor>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include "ui/update/windows_update_controller.h"

namespace vantora::ui::update {

class WindowsUpdateBannerModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  Q_PROPERTY(bool mandatory READ mandatory NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString currentLine READ currentLine NOTIFY changed)
  Q_PROPERTY(QStringList changes READ changes NOTIFY changed)
  Q_PROPERTY(QString notes READ notes NOTIFY changed)
  Q_PROPERTY(bool canHide READ canHide NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  // "progress", "verifying", "launching", "error" or "actions".
  Q_PROPERTY(QString lowerPart READ lowerPart NOTIFY changed)
  Q_PROPERTY(bool progressDeterminate READ progressDeterminate NOTIFY changed)
  Q_PROPERTY(double progressFraction READ progressFraction NOTIFY changed)
  Q_PROPERTY(QString progressLeft READ progressLeft NOTIFY changed)
  Q_PROPERTY(QString progressRight READ progressRight NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(bool linkCopied READ linkCopied NOTIFY changed)

 public:
  explicit WindowsUpdateBannerModel(WindowsUpdateController* controller, QObject* parent = nullptr);

  bool shown() const;
  bool mandatory() const;
  QString title() const;
  QString currentLine() const;
  QStringList changes() const;
  QString notes() const;
  bool canHide() const;
  bool busy() const;
  QString lowerPart() const;
  bool progressDeterminate() const;
  double progressFraction() const;
  QString progressLeft() const;
  QString progressRight() const;
  QString errorText() const;
  bool linkCopied() const { return link_copied_; }

  // The card's colours in the light (`dark` false) or dark theme; an invalid colour means the
  // theme's own.
  Q_INVOKABLE QColor background(bool dark) const;
  Q_INVOKABLE QColor border(bool dark) const;
  Q_INVOKABLE QColor icon(bool dark) const;
  Q_INVOKABLE QColor titleColor(bool dark) const;
  Q_INVOKABLE QColor lineColor(bool dark) const;
  Q_INVOKABLE QColor updateButton(bool dark) const;

  Q_INVOKABLE void update();
  Q_INVOKABLE void retry();
  Q_INVOKABLE void hide();
  // Puts the offered URL on the clipboard and shows the notice for 2 s.
  Q_INVOKABLE void copyLink();

 signals:
  void changed();

 private:
  WindowsUpdateController* controller_;
  bool link_copied_ = false;
  QTimer notice_;
};

}  // namespace vantora::ui::update
