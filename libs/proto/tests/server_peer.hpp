#pragma once
// The management-server test peer (testing/server/server.py) as a child
// process on 127.0.0.1 and a free port, running a script: every line the
// agent sends is checked there, and its exit status says whether all passed.
//
//   server_peer_t peer({"session", "expect OFFLINEDONE %Z"}, {.password = "pw"});
//   ... connect the agent to peer.target() ...
//   EXPECT_EQ(peer.status(), 0) << peer.trace();

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "runtime/crypto/gost-cert.hpp"
#include "temp_dir.hpp"

struct peer_options_t {
    peer_options_t(std::string version = "3.62", std::string caps = "AGENT,COMP,FL:VINTARO",
                   std::string password = "pw")
        : version(std::move(version)), caps(std::move(caps)), password(std::move(password))
    {
    }
    std::string version;
    std::string caps;
    std::string password;
    std::string login;
    // The peer's GOST key and certificate files (made by the peer when empty).
    std::string key, cert;
    // Seconds the peer waits for each of the agent's commands.
    int timeout = 10;
};

class server_peer_t {
public:
    using options_t = peer_options_t;

    explicit server_peer_t(const std::vector<std::string>& script, const options_t& options = options_t())
    {
        std::string text;
        for (const auto& line : script)
            text += line + "\n";
        put_file(dir_ / "script", text);
        start(options);
    }
    server_peer_t(const server_peer_t&) = delete;
    server_peer_t& operator=(const server_peer_t&) = delete;

    bool started() const { return port_ > 0; }
    int port() const { return port_; }
    std::string target() const { return "tcp/127.0.0.1:" + std::to_string(port_); }
    // The peer's certificate, which the agent trusts.
    std::shared_ptr<runtime::security::gost_certificate_t> certificate() const
    {
        auto cert = std::make_shared<runtime::security::gost_certificate_t>();
        cert->load((dir_ / "server.pem").c_str());
        return cert;
    }

    // The PEM file of that certificate.
    std::string certificate_file() const { return dir_ / "server.pem"; }

    // Whether the peer has ended (its script ran out or failed).
    bool finished() { return !process_ || process_->finished(); }
    // Its exit status once ended (0: every check passed), else -1.
    int status() { return process_ ? process_->wait(std::chrono::milliseconds(0)).value_or(-1) : -1; }
    // The peer's trace of both directions and its failure text.
    std::string trace() const
    {
        std::ifstream in(dir_ / "trace");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    void start(const options_t& o)
    {
        const std::string server = std::string(TEST_SOURCE_ROOT) + "/testing/server/server.py";
        std::vector<std::string> args = {"/usr/bin/python3", server,  "--port-file", dir_ / "port",
                                         "--cert-out",       dir_ / "server.pem", "--script", dir_ / "script",
                                         "--version",        o.version, "--caps",  o.caps,
                                         "--password",       o.password, "--timeout", std::to_string(o.timeout)};
        if (!o.login.empty())
            args.insert(args.end(), {"--login", o.login});
        if (!o.key.empty())
            args.insert(args.end(), {"--key", o.key});
        if (!o.cert.empty())
            args.insert(args.end(), {"--cert", o.cert});
        // The folder of the key pair it makes goes with dir_, also when it is
        // killed.
        process_.emplace(args, child_options_t{.env = {"TMPDIR=" + dir_.path()}, .output = dir_ / "trace"});
        // The port file is written last, after the key and the certificate.
        process_->wait_until([&] {
            std::ifstream in(dir_ / "port");
            return bool(in >> port_);
        });
    }

    temp_dir_t dir_;
    std::optional<child_process_t> process_;
    int port_ = 0;
};
