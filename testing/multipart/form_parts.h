// A multipart/form-data body as a real parser reads it: Debian's Python runs its email package
// over the body (parse_multipart.py beside this header), so a test checks what a server would
// see instead of what the client meant to write. Needs a Qt application (QProcess).
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantora::testing {

struct FormPart {
  std::vector<std::pair<std::string, std::string>> headers;  // as parsed, in order
  std::optional<std::string> name;
  std::optional<std::string> filename;
  std::optional<std::string> contentType;
  std::string content;
};

struct ParsedForm {
  bool ok = false;
  std::string error;  // the parser's defects, or why it could not run
  std::vector<FormPart> parts;

  const FormPart* Part(const std::string& name) const {
    for (const FormPart& p : parts) {
      if (p.name == name) return &p;
    }
    return nullptr;
  }
};

// Parses `body` sent with the header value `content_type`.
inline ParsedForm ParseFormData(const std::string& content_type, const std::string& body) {
  ParsedForm out;
  const QByteArray source = qgetenv("VANTORA_SOURCE_DIR");
  if (source.isEmpty()) {
    out.error = "VANTORA_SOURCE_DIR is not set";
    return out;
  }
  QProcess python;
  python.start(QStringLiteral("/usr/bin/python3"),
               {QString::fromUtf8(source) + QStringLiteral("/testing/multipart/parse_multipart.py"),
                QString::fromStdString(content_type)});
  if (!python.waitForStarted(-1)) {
    out.error = "python3 did not start";
    return out;
  }
  python.write(body.data(), qint64(body.size()));
  python.closeWriteChannel();
  python.waitForFinished(-1);
  const QJsonObject reply = QJsonDocument::fromJson(python.readAllStandardOutput()).object();
  if (python.exitCode() != 0 || !reply.contains(QStringLiteral("parts"))) {
    out.error = QJsonDocument(reply).toJson(QJsonDocument::Compact).toStdString() +
                python.readAllStandardError().toStdString();
    return out;
  }
  auto text = [](const QJsonValue& v) -> std::optional<std::string> {
    if (!v.isString()) return std::nullopt;
    return v.toString().toStdString();
  };
  for (const QJsonValue& value : reply.value(QStringLiteral("parts")).toArray()) {
    const QJsonObject p = value.toObject();
    FormPart part;
    for (const QJsonValue& header : p.value(QStringLiteral("headers")).toArray()) {
      const QJsonArray pair = header.toArray();
      part.headers.emplace_back(pair.at(0).toString().toStdString(),
                                pair.at(1).toString().toStdString());
    }
    part.name = text(p.value(QStringLiteral("name")));
    part.filename = text(p.value(QStringLiteral("filename")));
    part.contentType = text(p.value(QStringLiteral("content_type")));
    part.content =
        QByteArray::fromBase64(p.value(QStringLiteral("content")).toString().toLatin1()).toStdString();
    out.parts.push_back(std::move(part));
  }
  out.ok = true;
  return out;
}

}  // namespace vantora::testing
