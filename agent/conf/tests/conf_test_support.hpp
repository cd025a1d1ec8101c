#pragma once
// Shared pieces of the enterprise configuration tests: the agent log caught
// at Debug, LexMaps and configuration trees from short texts.

#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "frame/log/agent_log.hpp"
#include "frame/tests/recording_sink.hpp"
#include "proto/cfg/config.hpp"
#include "schemas/lexmap.pb.h"

using lines_t = std::vector<std::string>;

// Every agent log line from construction on, at every level.
class agent_log_capture {
public:
    agent_log_capture() : threshold_(cf_log_level.exchange(cf_log_t::Debug)) { cf_log_install(sink_); }
    ~agent_log_capture() { cf_log_level = threshold_; }
    agent_log_capture(const agent_log_capture&) = delete;
    agent_log_capture& operator=(const agent_log_capture&) = delete;

    const lines_t& lines() const { return sink_->lines; }
    lines_t take() { return std::exchange(sink_->lines, {}); }

private:
    std::shared_ptr<recording_sink_t> sink_ = std::make_shared<recording_sink_t>();
    int threshold_;
};

// Every line of `lines` that begins with `prefix`.
inline lines_t starting_with(const lines_t& lines, const std::string& prefix)
{
    lines_t kept;
    for (const auto& line : lines)
        if (line.rfind(prefix, 0) == 0)
            kept.push_back(line);
    return kept;
}

inline zv::LexMap lexmap(const std::string& text)
{
    zv::LexMap message;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
    return message;
}

inline std::string short_text(const google::protobuf::Message& message) { return message.ShortDebugString(); }

using key_values_t = std::vector<std::pair<std::string, std::vector<std::string>>>;

// A tree of one node ("station") holding the keys, as the server sends a
// component's configuration.
inline network::proto::cfg::config_t one_node_config(const key_values_t& keys)
{
    network::proto::cfg::config_t config;
    auto& node = config.node("station");
    for (const auto& [key, values] : keys)
        node.attributes()[key] = values;
    config.add_root(node);
    return config;
}
