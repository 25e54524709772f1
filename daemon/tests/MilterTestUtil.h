// Messages as Sendmail hands them to a milter (header fields and a CR LF
// body), and zepad answering a real milter client: a scanning daemon in the
// foreground on its own installation, and miltertest scripts (Lua) that
// send messages in chunks of at most 65535 bytes and stop with error() at
// the first check that fails.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "ZepadTestUtil.h"

namespace miltertest {

using zepadtest::Settings;
using zepadtest::ZepadEnv;

struct Mail {
    std::string from = "<sender@example.org>";
    std::vector<std::string> rcpts = {"<rcpt@example.com>"};
    std::vector<std::pair<std::string, std::string>> headers;  // values folded with "\n\t" as Sendmail passes them
    std::string body;                                           // CR LF line ends

    // The header block as it travels over SMTP, then the body.
    std::string text() const
    {
        std::string t;
        for (const auto& h : headers) {
            std::string value;
            for (char c : h.second) value += c == '\n' ? std::string("\r\n") : std::string(1, c);
            t += h.first + ": " + value + "\r\n";
        }
        return t + "\r\n" + body;
    }
};

inline std::string crlf(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    return out;
}

// A message written with "\n" line ends as Sendmail passes it on: fields
// (continuation lines joined with "\n") and the body with CR LF.
inline Mail mailOf(const std::string& message)
{
    Mail m;
    size_t at = 0;
    while (at < message.size()) {
        size_t eol = message.find('\n', at);
        if (eol == std::string::npos) eol = message.size();
        std::string line = message.substr(at, eol - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        at = eol + 1;
        if (line.empty()) break;
        if ((line[0] == ' ' || line[0] == '\t') && !m.headers.empty()) {
            m.headers.back().second += "\n" + line;
            continue;
        }
        const size_t colon = line.find(':');
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t") == std::string::npos ? value.size()
                                                                            : value.find_first_not_of(" \t"));
        m.headers.emplace_back(line.substr(0, colon), value);
    }
    m.body = at < message.size() ? crlf(message.substr(at)) : "";
    return m;
}

// A Lua string literal holding bytes exactly.
inline std::string luaString(const std::string& bytes)
{
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            // Three digits always: a digit after a shorter escape would join it.
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\%03u", static_cast<unsigned>(c));
            out += escape;
        }
    }
    return out + "\"";
}

inline std::string luaMail(const Mail& m)
{
    std::string t = "{from=" + luaString(m.from) + ", rcpts={";
    for (const std::string& r : m.rcpts) t += luaString(r) + ",";
    t += "}, headers={";
    for (const auto& h : m.headers) t += "{" + luaString(h.first) + "," + luaString(h.second) + "},";
    return t + "}, body=" + luaString(m.body) + "}";
}

// Helpers every script starts with. send(conn, m) takes a luaMail table
// and gives the reply that ended the message: the first body chunk not
// answered CONTINUE, else the end of message.
constexpr const char kLuaPrelude[] = R"LUA(
local names = {[SMFIR_CONTINUE]="CONTINUE", [SMFIR_REJECT]="REJECT", [SMFIR_DISCARD]="DISCARD",
               [SMFIR_ACCEPT]="ACCEPT", [SMFIR_TEMPFAIL]="TEMPFAIL", [SMFIR_REPLYCODE]="REPLYCODE"}
function replyName(r) return names[r] or tostring(r) end
-- miltertest ends silently on error(): the reason goes to the output first.
function check(cond, what) if not cond then mt.echo("FAILED: " .. what); error(what, 0) end end
function step(conn, what, err)
  check(err == nil, what .. ": " .. tostring(err))
  local r = mt.getreply(conn)
  check(r == SMFIR_CONTINUE, what .. " answered " .. replyName(r))
end
function open()
  local conn = mt.connect("unix:" .. SOCKET, 200, 0.05)
  check(conn ~= nil, "connect")
  step(conn, "conninfo", mt.conninfo(conn, "localhost", "127.0.0.1"))
  return conn
end
function envelope(conn, m)
  step(conn, "mailfrom", mt.mailfrom(conn, m.from))
  for _, r in ipairs(m.rcpts) do step(conn, "rcptto " .. r, mt.rcptto(conn, r)) end
end
function headers(conn, m)
  for _, h in ipairs(m.headers) do step(conn, "header " .. h[1], mt.header(conn, h[1], h[2])) end
  step(conn, "eoh", mt.eoh(conn))
end
function body(conn, text)
  local at = 1
  while at <= #text do
    check(mt.bodystring(conn, string.sub(text, at, at + 65534)) == nil, "body chunk")
    local r = mt.getreply(conn)
    if r ~= SMFIR_CONTINUE then return r end
    at = at + 65535
  end
  return SMFIR_CONTINUE
end
function send(conn, m)
  envelope(conn, m)
  headers(conn, m)
  local r = body(conn, m.body)
  if r ~= SMFIR_CONTINUE then return r end
  check(mt.eom(conn) == nil, "eom")
  return mt.getreply(conn)
end
function expect(label, got, want)
  check(got == want, label .. ": " .. replyName(got) .. ", want " .. replyName(want))
end
)LUA";

// Runs the prelude and script with miltertest against env's zepad; "" when
// it passed, else what went wrong.
inline std::string runMiltertest(const ZepadEnv& env, const std::string& script, const std::string& name)
{
    const std::string lua = env.dir / (name + ".lua");
    const std::string out = env.dir / (name + ".out");
    zepatest::writeFile(lua, std::string(kLuaPrelude) + script);
    const pid_t client = zepadtest::spawn("/usr/bin/miltertest",
                                          {"miltertest", "-D", "SOCKET=" + env.socketPath(), "-s", lua}, out);
    const int status = zepadtest::reap(client, 60);
    return status == 0 ? std::string()
                       : "miltertest status " + std::to_string(status) + ": " + zepatest::readFile(out);
}

// A scanning zepad on its own installation; the settings are laid over
// enableScanning's (an empty value removes a key). In the foreground, as a
// daemon (supervising parent and worker), or either with its working
// directory on a tmpfs of tmpfsBytes in a mount namespace of its own (seen
// from outside through /proc/<pid>/root). Killed with its environment.
class ScanningDaemon {
public:
    enum Mode { kForeground, kDaemon, kSmallTmpfs, kDaemonSmallTmpfs };

    explicit ScanningDaemon(const Settings& overrides = {}, Mode mode = kForeground, size_t tmpfsBytes = 0)
    {
        env.enableScanning();
        for (const auto& section : overrides) {
            for (const auto& kv : section.second) {
                if (kv.second.empty())
                    env.settings[section.first].erase(kv.first);
                else
                    env.settings[section.first][kv.first] = kv.second;
            }
        }
        env.writeIni();
        if (mode == kDaemon) {
            pid = env.startDaemon();
        } else if (mode == kSmallTmpfs || mode == kDaemonSmallTmpfs) {
            const std::string command = "mount -t tmpfs -o size=" + std::to_string(tmpfsBytes) + " zepa-tmp '" +
                                        (env.dir / "tmp") + "' && exec '" + env.program + "' " +
                                        (mode == kSmallTmpfs ? "-t " : "") + "-c '" + env.ini() + "'";
            pid = zepadtest::spawn("/usr/bin/unshare", {"unshare", "--mount", "sh", "-c", command}, env.out());
            if (mode == kDaemonSmallTmpfs) pid = env.awaitDaemon(pid);
        } else {
            pid = env.launch({"-t", "-c", env.ini()});
        }
    }

    bool ready() const { return env.listening(); }

    std::string run(const std::string& script, const std::string& name = "case")
    {
        return runMiltertest(env, script, name);
    }

    ZepadEnv env;
    pid_t pid = 0;
};

}  // namespace miltertest
