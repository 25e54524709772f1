// SMTP load of the end-to-end benchmark: C connections to one server, each
// sending message after message over one SMTP session and taking the next
// message number from a shared counter until N are sent. Every message gets
// a Message-Id of its own ahead of the file's text, so what the server
// queued can be matched with the reply it got. A session the server closes
// (421, or the connection lost between messages) or that deferred a message
// (4xx) is opened again for the next message. Prints one summary line; -r
// writes "number code" per message (code 0: no final reply).
// Usage: zepa_smtp_load -p port -c connections -n messages -f message-file
//                       [-r results-file] [-t reply-timeout-seconds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kMaxConnections = 1024;
constexpr int kConnectTries = 50;  // the server is up: a refused connect is retried, 100 ms apart
constexpr size_t kMaxReplyLine = 4096;

struct Options {
    int port = 0;
    int connections = 1;
    long messages = 0;
    std::string file;
    std::string results;
    int timeout = 600;
};

// The message as it goes after DATA: CR LF line ends, dot-stuffed, closed
// by the lone dot.
std::string dataOf(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 32 + 8);
    bool lineStart = true;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (lineStart && c == '.') out += '.';
        if (c == '\n') {
            if (out.empty() || out.back() != '\r') out += '\r';
            out += '\n';
            lineStart = true;
            continue;
        }
        out += c;
        lineStart = false;
    }
    if (!lineStart) out += "\r\n";
    return out + ".\r\n";
}

class Session {
public:
    Session(const Options& o, const std::string& d) : opt(o), data(d) {}
    ~Session() { drop(); }

    bool open()
    {
        for (int attempt = 0; attempt < kConnectTries; ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (tryOpen()) return true;
            drop();
        }
        return false;
    }

    // The final reply code of message n, or the code of the command that
    // refused it; 0 when the connection failed.
    int send(long n)
    {
        int code = command("MAIL FROM:<sender@example.org>\r\n");
        if (code == 250) code = command("RCPT TO:<rcpt@example.com>\r\n");
        if (code == 250 || code == 251) code = command("DATA\r\n");
        if (code != 354) {
            if (code != 0 && code != 421 && command("RSET\r\n") == 0) drop();
            return code;
        }
        const std::string id = "Message-Id: <zepa-load-" + std::to_string(n) + "@example.org>\r\n";
        struct iovec parts[2] = {{const_cast<char*>(id.data()), id.size()},
                                 {const_cast<char*>(data.data()), data.size()}};
        if (!writeAll(parts, 2)) {
            drop();
            return 0;
        }
        return reply();
    }

    void quit()
    {
        if (fd >= 0) (void)command("QUIT\r\n");
        drop();
    }

    bool isOpen() const { return fd >= 0; }

    void drop()
    {
        if (fd >= 0) (void)::close(fd);
        fd = -1;
        pending.clear();
    }

private:
    bool tryOpen()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const int one = 1;
        (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        struct timeval tv = {opt.timeout, 0};
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        struct sockaddr_in addr;
        std::memset(&addr, 0, sizeof addr);
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(opt.port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) return false;
        return reply() == 220 && command("EHLO load.example.org\r\n") == 250;
    }

    bool writeAll(struct iovec* parts, int count)
    {
        while (count > 0) {
            const ssize_t n = writev(fd, parts, count);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            size_t done = static_cast<size_t>(n);
            while (count > 0 && done >= parts[0].iov_len) {
                done -= parts[0].iov_len;
                ++parts;
                --count;
            }
            if (count > 0) {
                parts[0].iov_base = static_cast<char*>(parts[0].iov_base) + done;
                parts[0].iov_len -= done;
            }
        }
        return true;
    }

    int command(const std::string& line)
    {
        if (fd < 0) return 0;
        struct iovec part = {const_cast<char*>(line.data()), line.size()};
        if (!writeAll(&part, 1)) {
            drop();
            return 0;
        }
        return reply();
    }

    // The code of the next reply (the last line of a multi-line one); 0 and
    // the connection dropped when it does not come.
    int reply()
    {
        for (;;) {
            std::string line;
            if (!readLine(line) || line.size() < 3) {
                drop();
                return 0;
            }
            if (line.size() > 3 && line[3] == '-') continue;
            const int code = std::atoi(line.substr(0, 3).c_str());
            if (code == 421) drop();
            return code;
        }
    }

    bool readLine(std::string& line)
    {
        for (;;) {
            const size_t eol = pending.find('\n');
            if (eol != std::string::npos) {
                line = pending.substr(0, eol);
                pending.erase(0, eol + 1);
                return true;
            }
            if (pending.size() > kMaxReplyLine) return false;
            char buf[4096];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            pending.append(buf, static_cast<size_t>(n));
        }
    }

    const Options& opt;
    const std::string& data;
    int fd = -1;
    std::string pending;
};

bool parse(int argc, char** argv, Options& o)
{
    int c;
    while ((c = getopt(argc, argv, "p:c:n:f:r:t:")) != -1) {
        switch (c) {
        case 'p': o.port = std::atoi(optarg); break;
        case 'c': o.connections = std::atoi(optarg); break;
        case 'n': o.messages = std::atol(optarg); break;
        case 'f': o.file = optarg; break;
        case 'r': o.results = optarg; break;
        case 't': o.timeout = std::atoi(optarg); break;
        default: return false;
        }
    }
    return o.port > 0 && o.port < 65536 && o.connections > 0 && o.connections <= kMaxConnections &&
           o.messages > 0 && !o.file.empty() && o.timeout > 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Options opt;
    if (!parse(argc, argv, opt)) {
        std::fprintf(stderr, "usage: %s -p port -c connections -n messages -f message-file "
                             "[-r results-file] [-t reply-timeout-seconds]\n", argv[0]);
        return 2;
    }
    std::ifstream in(opt.file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", opt.file.c_str());
        return 2;
    }
    const std::string data = dataOf(text.str());

    std::vector<int> codes(static_cast<size_t>(opt.messages), 0);
    std::atomic<long> next{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < opt.connections; ++i) {
        threads.emplace_back([&] {
            Session s(opt, data);
            for (long n; (n = next.fetch_add(1)) < opt.messages;) {
                if (!s.isOpen() && !s.open()) continue;  // code 0 stays
                const int code = s.send(n);
                codes[static_cast<size_t>(n)] = code;
                // Like a sending MTA that defers the message and connects
                // again later: Sendmail keeps a milter that failed for the
                // rest of the session, so the session is not reused.
                if (code >= 400 && code < 500) s.quit();
            }
            s.quit();
        });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    long accepted = 0, tempfailed = 0, rejected = 0, failed = 0;
    for (int code : codes) {
        if (code == 250) ++accepted;
        else if (code >= 400 && code < 500) ++tempfailed;
        else if (code >= 500 && code < 600) ++rejected;
        else ++failed;
    }
    if (!opt.results.empty()) {
        std::ofstream out(opt.results);
        for (size_t n = 0; n < codes.size(); ++n) out << n << ' ' << codes[n] << '\n';
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", opt.results.c_str());
            return 1;
        }
    }
    std::printf("messages %ld accepted %ld tempfailed %ld rejected %ld failed %ld seconds %.3f rate %.1f\n",
                opt.messages, accepted, tempfailed, rejected, failed, seconds,
                seconds > 0 ? static_cast<double>(accepted) / seconds : 0.0);
    return 0;
}
