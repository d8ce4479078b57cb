#pragma once
// Local servers for the S3 store tests: moto (tests/moto_s3_server.py) as a child process, and a
// scripted TCP server that answers each request with the next canned reply, stalls or hangs up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace qv_test {

// moto with an IAM user whose key it checks, a bucket, and the given directories uploaded.
class MotoServer {
public:
    // uploads: {local directory, key prefix}
    explicit MotoServer(const std::vector<std::pair<std::string, std::string>>& uploads) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> args = {"python3", std::string(QV_SOURCE_DIR) + "/tests/moto_s3_server.py"};
        for (const auto& [dir, prefix] : uploads) {
            args.push_back("--upload");
            args.push_back(dir + "=" + prefix);
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        if (rc != 0) {
            close(out[0]);
            throw std::runtime_error("cannot start python3");
        }
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        if (line.empty()) throw std::runtime_error("moto server did not start");
        auto j = nlohmann::json::parse(line);
        endpoint = j["endpoint"];
        bucket = j["bucket"];
        region = j["region"];
        access_key_id = j["access_key_id"];
        secret_access_key = j["secret_access_key"];
    }
    ~MotoServer() {
        close(stdin_);  // the server stops when its input closes
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    MotoServer(const MotoServer&) = delete;
    MotoServer& operator=(const MotoServer&) = delete;

    std::map<std::string, std::string> options() const {
        return {{"endpoint", endpoint},
                {"allow_http", "true"},
                {"region", region},
                {"aws_access_key_id", access_key_id},
                {"aws_secret_access_key", secret_access_key}};
    }

    std::string endpoint, bucket, region, access_key_id, secret_access_key;

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
};

// Replies: an HTTP response text to send, kStall (read the request, never answer) or kHangUp
// (close the connection after reading the request). The last reply repeats.
class ScriptedServer {
public:
    static constexpr const char* kStall = "<stall>";
    static constexpr const char* kHangUp = "<hang up>";

    explicit ScriptedServer(std::vector<std::string> replies) : replies_(replies.begin(), replies.end()) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(listener_, 16);
        socklen_t len = sizeof addr;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedServer() {
        stop_ = true;
        thread_.join();
        for (int fd : open_) close(fd);
        close(listener_);
    }

    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port); }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    static std::string reply(int status, const std::string& body, const std::string& extra_headers = "") {
        return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n" + extra_headers + "\r\n" + body;
    }

    int port = 0;

private:
    void run() {
        std::vector<std::pair<int, std::string>> conns;  // fd, buffered request bytes
        while (!stop_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (auto& [fd, _] : conns) fds.push_back({fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 50) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                int fd = accept(listener_, nullptr, nullptr);
                if (fd >= 0) conns.emplace_back(fd, std::string());
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                auto& [fd, buf] = conns[i - 1];
                char data[4096];
                ssize_t n = recv(fd, data, sizeof data, 0);
                if (n <= 0) {
                    close(fd);
                    fd = -1;
                    continue;
                }
                buf.append(data, n);
                size_t end = buf.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                std::string request = buf.substr(0, end + 4);
                buf.erase(0, end + 4);
                std::string reply;
                {
                    std::lock_guard lock(mutex_);
                    requests_.push_back(request);
                    reply = replies_.front();
                    if (replies_.size() > 1) replies_.pop_front();
                }
                if (reply == kStall) {
                    open_.push_back(fd);  // kept open, never answered
                    fd = -1;
                } else if (reply == kHangUp) {
                    close(fd);
                    fd = -1;
                } else {
                    send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                }
            }
            std::erase_if(conns, [](const auto& c) { return c.first < 0; });
        }
        for (auto& [fd, _] : conns) close(fd);
    }

    int listener_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_ = false;
    mutable std::mutex mutex_;
    std::deque<std::string> replies_;
    std::vector<std::string> requests_;
    std::vector<int> open_;
};

}  // namespace qv_test
