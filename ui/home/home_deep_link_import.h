// The home screen's deep links: the first start argument in one of the scheme's two exact
// spellings, imported once after the first frame, and every link the window program delivers.
// A link the validator refuses is reported in the subscription card; a good one waits for the
// user's confirmation (one at a time: a second link while the first waits is dropped), and a
// confirmed one is stored as the subscription link.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>

namespace vantora::ui::home {

class HomeSubscriptionLink;

inline constexpr char kDeepLinkTestCrash[] = "vantora://test-crash";

class HomeDeepLinkImport : public QObject {
  Q_OBJECT

 public:
  // `link` (not owned) stores a confirmed link and shows a refusal.
  HomeDeepLinkImport(QStringList startArguments, HomeSubscriptionLink* link,
                     QObject* parent = nullptr);
  ~HomeDeepLinkImport() override;

  bool dialogOpen() const { return pending_.has_value(); }
  // The link awaiting confirmation, masked; empty without one.
  QString maskedLink() const;

  // The first frame is on screen: the first deep link among the start arguments is imported.
  void firstFrameDrawn();
  void handle(const QString& text);
  void answer(bool confirmed);

 signals:
  void changed();

 private:
  QStringList start_arguments_;
  HomeSubscriptionLink* link_;
  bool start_link_handled_ = false;
  bool importing_ = false;
  std::optional<QString> pending_;  // the normalised link awaiting confirmation
};

}  // namespace vantora::ui::home
