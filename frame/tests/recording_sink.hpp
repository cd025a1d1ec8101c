#pragma once
// A sink for tests: keeps every line it is given, in order.

#include "frame/log/agent_log.hpp"

#include <string>
#include <vector>

struct recording_sink_t : cf_log_t {
    recording_sink_t() : cf_log_t(nullptr, nullptr) {}
    void open() override { ++opened; }
    void write(level_t level, const std::string& text) override
    {
        lines.push_back(std::string(log_level_name(level)) + ": " + text);
    }
    void write(const std::string& origin, int number, const std::string& text) override
    {
        lines.push_back("origin " + origin + " " + std::to_string(number) + " " + text);
    }
    void out_of_memory() override { lines.push_back("oom"); }

    int opened = 0;
    std::vector<std::string> lines;
};
