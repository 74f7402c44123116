/*
 * Turns elevation requests and replies into one-line JSON and back, and collects such a line from
 * a reader that delivers it in pieces. The encoders leave out the line feed: the sender adds it,
 * ReadElevationLine cuts it off, and a decoder gets what is left. Text that breaks the wire form
 * comes back as error 87 through Malformed.
 */
#include "client/runtime/platform/elevation/elevation_service.h"

#include <nlohmann/json.hpp>

#include "client/runtime/internal/errors/win_codes.h"

namespace vantora::platform {
namespace {

Error Malformed(std::string_view what) {
  return Error::Win(win::kErrorInvalidParameter, "elevation " + std::string(what) + " is malformed");
}

}  // namespace

Result<std::string> ReadElevationLine(const ElevationLineReader& read) {
  std::string line;
  char buffer[4096];
  while (line.find('\n') == std::string::npos) {
    // Checked before each read, so the last read may carry the line up to 4096 bytes past the
    // limit; the decoders check the length again.
    if (line.size() > kMaxElevationLineBytes) return Malformed("line");
    Result<size_t> n = read(std::span<char>(buffer, sizeof buffer));
    if (!n) return n.error();
    line.append(buffer, *n);
  }
  // Anything after the first line feed is dropped: "abc\ndef" gives "abc".
  line.resize(line.find('\n'));
  return line;
}

std::string EncodeElevationRequest(const ElevatedProgram& program) {
  const nlohmann::json line = {{"program", program.program.string()},
                               {"arguments", program.arguments}};
  // Indent -1 keeps the object on one line, and a line feed inside an argument is escaped, so it
  // cannot end the request early. Invalid UTF-8 is replaced instead of throwing.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<ElevatedProgram> DecodeElevationRequest(std::string_view line) {
  if (line.size() > kMaxElevationLineBytes) return Malformed("request");
  // With exceptions off, bad JSON gives a discarded value, which fails the is_object test below.
  const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object() || j.size() != 2 || !j.contains("program") || !j["program"].is_string() ||
      !j.contains("arguments") || !j["arguments"].is_array()) {
    return Malformed("request");
  }
  ElevatedProgram program;
  program.program = j["program"].get<std::string>();
  if (!program.program.is_absolute()) return Malformed("request");
  for (const nlohmann::json& argument : j["arguments"]) {
    if (!argument.is_string()) return Malformed("request");
    program.arguments.push_back(argument.get<std::string>());
  }
  return program;
}

std::string EncodeElevationReply(const ElevationReply& reply) {
  nlohmann::json line = nlohmann::json::object();
  if (reply.exit_code) {
    line["exitCode"] = *reply.exit_code;
  } else {
    line["error"] = reply.error;
    line["text"] = reply.text;
  }
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<ElevationReply> DecodeElevationReply(std::string_view line) {
  if (line.size() > kMaxElevationLineBytes) return Malformed("reply");
  const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object()) return Malformed("reply");
  ElevationReply reply;
  if (j.contains("exitCode") && j["exitCode"].is_number_integer()) {
    reply.exit_code = j["exitCode"].get<int>();
    return reply;
  }
  // Read as 64 bits before narrowing: 4294967296 is refused here, where a 32-bit read would turn
  // it into 0.
  if (!j.contains("error") || !j["error"].is_number_unsigned() || j["error"].get<uint64_t>() == 0 ||
      j["error"].get<uint64_t>() > UINT32_MAX) {
    return Malformed("reply");
  }
  reply.error = j["error"].get<uint32_t>();
  if (j.contains("text") && j["text"].is_string()) reply.text = j["text"].get<std::string>();
  return reply;
}

}  // namespace vantora::platform
