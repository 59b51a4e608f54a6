/*
 * Turns one control line into a call on the management service or the listeners, and returns a
 * one-line answer. The line is split into whitespace-separated words to pick the command and check
 * its argument count. set-turns and answer-once take the raw rest of the line through Rest, so
 * their last argument keeps its spaces. Errors become "error <message>" through Reply.
 */
#include "tools/devserver/control.h"

#include <sstream>
#include <vector>

namespace kelm::devserver {
namespace {

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::vector<std::string> SplitCommas(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  // Empty pieces are dropped, so "a,,b," gives {a, b}.
  for (std::string part; std::getline(in, part, ',');) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// The text after the first n words.
std::string Rest(const std::string& line, size_t n) {
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    at = line.find_first_not_of(" \t", at);
    at = line.find_first_of(" \t", at);
    if (at == std::string::npos) return "";
  }
  at = line.find_first_not_of(" \t", at);
  return at == std::string::npos ? "" : line.substr(at);
}

std::string Reply(const Error& err) { return err ? "error " + err.Message() : "ok"; }

std::string SetTurns(ManagementService& s, const std::string& text) {
  // The third argument false makes malformed text yield a discarded value instead of throwing, and
  // that value fails the is_array check below.
  auto v = nlohmann::json::parse(text, nullptr, false);
  if (!v.is_array()) return "error set-turns takes a JSON list";
  std::vector<Turn> turns;
  for (const auto& t : v) {
    if (!t.is_object() || !t.contains("url") || !t["url"].is_string()) {
      return "error every entry needs a \"url\" text";
    }
    turns.push_back(
        {t["url"].get<std::string>(), t.value("username", ""), t.value("password", "")});
  }
  s.SetTurns(std::move(turns));
  return "ok";
}

}  // namespace

std::string HandleControlLine(ManagementService& s, Listeners& listeners, const std::string& line) {
  std::vector<std::string> w = Words(line);
  if (w.empty()) return "";
  const std::string& cmd = w[0];
  if (cmd == "add-key" && w.size() == 2) {
    s.AddSetupKey(w[1]);
    return "ok";
  }
  if (cmd == "remove-key" && w.size() == 2) return Reply(s.RemoveSetupKey(w[1]));
  if (cmd == "set-turns") return SetTurns(s, Rest(line, 1));
  if (cmd == "set-iface" && (w.size() == 2 || w.size() == 3)) {
    return Reply(s.SetIfaceName(w[1], w.size() == 3 ? w[2] : ""));
  }
  if (cmd == "set-addr" && w.size() == 3) return Reply(s.SetAddress(w[1], w[2]));
  if (cmd == "set-routes" && (w.size() == 2 || w.size() == 3)) {
    return Reply(s.SetRoutes(w[1], w.size() == 3 ? SplitCommas(w[2]) : std::vector<std::string>{}));
  }
  if (cmd == "push" && w.size() >= 3) {
    return Reply(s.Push(w[1], w[2], std::vector<std::string>(w.begin() + 3, w.end())));
  }
  if (cmd == "answer-once" && w.size() >= 3) {
    int status = 0;
    try {
      // std::stoi throws on a status with no leading number, while "12abc" still parses as 12.
      status = std::stoi(w[2]);
    } catch (const std::exception&) {
      return "error answer-once takes PATH STATUS BODY";
    }
    s.AnswerOnce(w[1], status, Rest(line, 3));
    return "ok";
  }
  if (cmd == "add-absent" && w.size() == 2) {
    int count = 0;
    try {
      count = std::stoi(w[1]);
    } catch (const std::exception&) {
    }
    if (count < 1 || count > 60000) return "error add-absent takes a count from 1 to 60000";
    s.AddAbsent(count);
    return "ok";
  }
  if (cmd == "peers" && w.size() == 1) return "ok " + s.Peers().dump();
  // The listener commands take no arguments; with extra words they fall through to the
  // unknown-command answer.
  if (w.size() == 1) {
    if (cmd == "stop-management") return Reply(listeners.StopManagement());
    if (cmd == "start-management") return Reply(listeners.StartManagement());
    if (cmd == "stop-signal") return Reply(listeners.StopSignal());
    if (cmd == "start-signal") return Reply(listeners.StartSignal());
  }
  return "error unknown command: " + line;
}

}  // namespace kelm::devserver
