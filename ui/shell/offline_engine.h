// The QML engine of a window fetches nothing from the network by itself. Everything the views
// load comes from the program's resources, its image providers or files on this machine; what the
// program fetches goes through its own HTTP clients, with their host rules and certificate
// checks. Left to itself the engine would fetch any address a view names through Qt's network
// access (a picture in a text read as markup, an image source, a request made in a view),
// outside those rules.
#pragma once

class QQmlEngine;
class QUrl;

namespace vantora::ui::shell {

// What a view may load by itself: the program's resources ("qrc:") and files on this machine
// ("file:" without a host; a host would name a share on another machine).
bool IsLocalViewUrl(const QUrl& url);

// Gives `engine` network access managers that refuse every request IsLocalViewUrl does not
// accept: such a request fails, later, as a real one would, with "content access denied", and
// nothing is sent. Image providers ("image://") do not go through them and keep working. Call it
// before the engine loads anything.
void KeepEngineOffTheNetwork(QQmlEngine* engine);

}  // namespace vantora::ui::shell
