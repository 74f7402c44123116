// The home content as the views read it: one value with a property per text and flag, made
// from the composed content and the state it was composed from.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QDateTime>
#include <QObject>
#include <QString>

#include "ui/home/home_content.h"

namespace vantora::ui::home {

// A plain copyable value without change signals: views see a change when its owner hands them a
// new one, not when a member is altered in place. The QML name starts in lower case because QML
// value types must. A new field needs its member, its Q_PROPERTY line and its assignment in
// MakeHomeView; without the last it keeps its default in silence.
class HomeView {
  Q_GADGET
  QML_VALUE_TYPE(homeView)
  Q_PROPERTY(bool simpleMode MEMBER simpleMode)
  Q_PROPERTY(bool connected MEMBER connected)
  Q_PROPERTY(bool connecting MEMBER connecting)
  Q_PROPERTY(bool healthy MEMBER healthy)
  Q_PROPERTY(QString statusTitle MEMBER statusTitle)
  Q_PROPERTY(QString statusSubtitle MEMBER statusSubtitle)
  Q_PROPERTY(bool headingAlert MEMBER headingAlert)
  Q_PROPERTY(QString headingTone MEMBER headingTone)
  Q_PROPERTY(QString connectLabel MEMBER connectLabel)
  Q_PROPERTY(bool connectEnabled MEMBER connectEnabled)
  Q_PROPERTY(bool connectBusy MEMBER connectBusy)
  Q_PROPERTY(bool connectHealthy MEMBER connectHealthy)
  Q_PROPERTY(bool connectWarning MEMBER connectWarning)
  Q_PROPERTY(bool showConnectionTimer MEMBER showConnectionTimer)
  Q_PROPERTY(QString pingText MEMBER pingText)
  Q_PROPERTY(bool showRenewButton MEMBER showRenewButton)
  Q_PROPERTY(QString repairLabel MEMBER repairLabel)
  Q_PROPERTY(bool showDateTimeButton MEMBER showDateTimeButton)
  Q_PROPERTY(bool showConflictButtons MEMBER showConflictButtons)
  Q_PROPERTY(bool closingConflictingApp MEMBER closingConflictingApp)
  Q_PROPERTY(QString conflictExplanation MEMBER conflictExplanation)
  Q_PROPERTY(bool showAdvancedNotice MEMBER showAdvancedNotice)
  Q_PROPERTY(bool showSupportLink MEMBER showSupportLink)
  Q_PROPERTY(bool showReleaseButton MEMBER showReleaseButton)
  Q_PROPERTY(QString releaseLabel MEMBER releaseLabel)
  Q_PROPERTY(bool releaseEnabled MEMBER releaseEnabled)
  Q_PROPERTY(QString releaseError MEMBER releaseError)
  Q_PROPERTY(bool promptOnly MEMBER promptOnly)
  Q_PROPERTY(QString promptTitle MEMBER promptTitle)
  Q_PROPERTY(bool showPromptCard MEMBER showPromptCard)
  Q_PROPERTY(bool showFullCard MEMBER showFullCard)
  Q_PROPERTY(bool showFooterTile MEMBER showFooterTile)
  Q_PROPERTY(QString tileSubtitle MEMBER tileSubtitle)
  Q_PROPERTY(bool tileWarning MEMBER tileWarning)
  Q_PROPERTY(QString cardTitle MEMBER cardTitle)
  Q_PROPERTY(QString cardTitleTone MEMBER cardTitleTone)
  Q_PROPERTY(QString cardStatusLine MEMBER cardStatusLine)
  Q_PROPERTY(QString cardStatusKey MEMBER cardStatusKey)
  Q_PROPERTY(bool cardShowRefresh MEMBER cardShowRefresh)
  Q_PROPERTY(bool cardShowExpiryMark MEMBER cardShowExpiryMark)
  Q_PROPERTY(bool cardShowRenewRow MEMBER cardShowRenewRow)
  Q_PROPERTY(QString cardRenewLabel MEMBER cardRenewLabel)
  Q_PROPERTY(bool cardShowLinkBlock MEMBER cardShowLinkBlock)
  Q_PROPERTY(bool cardLoginIsMain MEMBER cardLoginIsMain)
  Q_PROPERTY(QString cardSaveLabel MEMBER cardSaveLabel)
  Q_PROPERTY(bool cardShowCancel MEMBER cardShowCancel)
  Q_PROPERTY(QString subscriptionNotice MEMBER subscriptionNotice)
  Q_PROPERTY(QString subscriptionError MEMBER subscriptionError)
  Q_PROPERTY(QString fullCardTitle MEMBER fullCardTitle)
  Q_PROPERTY(QString fullCardBadge MEMBER fullCardBadge)
  Q_PROPERTY(bool fullCardBadgeWarning MEMBER fullCardBadgeWarning)
  Q_PROPERTY(QString fullCardEditLabel MEMBER fullCardEditLabel)
  Q_PROPERTY(bool editing MEMBER editing)
  Q_PROPERTY(bool saving MEMBER saving)

 public:
  // The only flag that starts true. The other flags start false and the texts empty, so a value
  // nobody has filled asks for no button, card or notice.
  bool simpleMode = true;
  bool connected = false;
  // Taken from the content's overall busy flag, while connectBusy comes from the connect control's
  // own; the two are separate inputs and need not be merged.
  bool connecting = false;
  bool healthy = false;
  QString statusTitle;
  QString statusSubtitle;
  bool headingAlert = false;
  // A tone travels as the string ToneName gives, here and in cardTitleTone, so a renamed tone must
  // be changed in the views that compare it too.
  QString headingTone;
  QString connectLabel;
  bool connectEnabled = false;
  bool connectBusy = false;
  bool connectHealthy = false;
  bool connectWarning = false;
  // Only says whether the timer shows. The elapsed time is not part of this value, so a passing
  // second does not alter it.
  bool showConnectionTimer = false;
  QString pingText;  // empty: no badge
  bool showRenewButton = false;
  QString repairLabel;  // empty: no repair button
  bool showDateTimeButton = false;
  // Follows the content's conflictInForce, whereas conflictExplanation is read from the status
  // itself; a filled explanation alone does not mean the buttons show.
  bool showConflictButtons = false;
  bool closingConflictingApp = false;
  QString conflictExplanation;  // the conflict in force, told at length
  bool showAdvancedNotice = false;
  bool showSupportLink = false;
  bool showReleaseButton = false;
  QString releaseLabel;
  bool releaseEnabled = false;
  // Comes straight from the inputs, not from the composed content, so it can be set whatever
  // showReleaseButton says.
  QString releaseError;  // empty: no line
  bool promptOnly = false;
  QString promptTitle;
  // The prompt card, the full card and the footer tile have independent flags. Nothing in this
  // type makes them exclusive; that choice belongs to the code that composes the content.
  bool showPromptCard = false;
  bool showFullCard = false;
  bool showFooterTile = false;
  QString tileSubtitle;
  bool tileWarning = false;
  // The members with the card prefix mirror the content's nested card one to one; those with the
  // fullCard prefix are derived in MakeHomeView instead.
  QString cardTitle;
  QString cardTitleTone;
  QString cardStatusLine;
  QString cardStatusKey;
  bool cardShowRefresh = false;
  bool cardShowExpiryMark = false;
  bool cardShowRenewRow = false;
  QString cardRenewLabel;
  bool cardShowLinkBlock = false;
  bool cardLoginIsMain = false;
  QString cardSaveLabel;
  bool cardShowCancel = false;
  // Filled only when the card's showNotice is set. A notice the inputs hold but the card does not
  // show arrives here empty, so the view can test the text alone. The error below works the same
  // way.
  QString subscriptionNotice;  // empty: no line
  QString subscriptionError;   // empty: no line
  QString fullCardTitle;
  QString fullCardBadge;
  // Goes with fullCardBadge: true means the badge tells the days remaining, false means it reads
  // "Активна".
  bool fullCardBadgeWarning = false;
  QString fullCardEditLabel;
  // Set from the same input as fullCardEditLabel: while true the label offers to hide the editor,
  // otherwise to change the subscription.
  bool editing = false;
  bool saving = false;
};

// Pass the very inputs the content was composed from. The content's flags decide which optional
// inputs are read without a check, so a content paired with newer or older inputs can read an
// empty optional.
HomeView MakeHomeView(const HomeContent& content, const HomeInputs& inputs);

}  // namespace vantora::ui::home
