#pragma once
// The agent's client over the whole stack and a stand-in transport, logged in
// to a server of a given protocol: what the server sends is fed line by line
// and what the client sends is read back without sequence numbers.
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fake_transformation.hpp"
#include "proto/a2s/client.hpp"
#include "proto/a2s/periodic.hpp"
#include "server_key.hpp"

namespace a2s_test {

inline server_key_t& server_key()
{
    static server_key_t key;
    return key;
}

// Acknowledged environment hashes in memory.
struct env_store_t : network::proto::a2s::if_env_storage {
    std::map<std::pair<int, std::string>, std::string> hashes;
    void save(int category, const std::string& server, const std::string& hash) override
    {
        hashes[{category, server}] = hash;
    }
    void load(int category, const std::string& server, std::string& hash) override
    {
        const auto it = hashes.find({category, server});
        hash = it == hashes.end() ? "" : it->second;
    }
};

struct stack_t {
    std::shared_ptr<fake_transformation_t> lower = std::make_shared<fake_transformation_t>();
    std::shared_ptr<network::proto::a2s::client> client = network::proto::a2s::client::create(lower);
    uint32_t in_seq = 0;
    size_t login_end = 0;  // sent commands before AUTHORIZE
    size_t ready_end = 0;  // sent commands once AUTHORIZE is handled

    // `protocol`: "<major> <minor> <capabilities>".
    void log_in(const std::string& protocol, network::proto::connection_params_t params, bool restricted)
    {
        client->restricted = restricted;
        params.certificates.insert(server_key().cert);
        params.machine_name = "box";
        params.login = "station-7";
        params.password = "pw";
        client->connect("tcp/127.0.0.1:2193", params);
        run();
        lower->connected();
        server("PROTOCOL " + protocol);
        server(server_key().signature_line(sent()));
        server("CHALLENGE c");
        login_end = lower->sent.size();
        server("AUTHORIZE OK 0 0");
        ready_end = lower->sent.size();
    }
    void run()
    {
        lower->io.poll();
        lower->io.restart();
    }
    // With `bodied`, `body` follows as the command's data.
    void server(const std::string& line, const std::string& body = "", bool bodied = false)
    {
        std::string bytes = std::to_string(in_seq++) + " " + line + "\r\n";
        if (bodied) {
            const size_t blank = bytes.find(' ', bytes.find(' ') + 1);
            bytes.insert(blank == std::string::npos ? bytes.size() - 2 : blank, " T" + std::to_string(body.size()));
            bytes += body + "\r\n";
        }
        lower->receive(bytes);
        run();
    }
    // The sent commands without sequence numbers.
    std::vector<std::string> sent() const
    {
        std::vector<std::string> out;
        for (const auto& s : lower->sent)
            out.push_back(s.bytes.substr(s.bytes.find(' ') + 1));
        return out;
    }
};

}  // namespace a2s_test
