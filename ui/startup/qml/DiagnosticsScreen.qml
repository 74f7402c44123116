// The "/diagnostics" route's page: the diagnostics console behind its service gate, one gate per
// opening of the route (the start-up's launcher makes it and discards it when the route closes).
import QtQuick
import Vantora.Ui
import Vantora.Console

TrackedProxyStartupPage {
    gate: vantoraDiagnostics.gate
}
