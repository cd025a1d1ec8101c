#include "runtime/debug/callstack.hpp"
#include "runtime/debug/symbol_layout.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

#include "child_process.hpp"
#include "command_output.hpp"
#include "runtime/errors/errno_text.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/system/sysinfo.hpp"

using exceptions::impl::callstack_t;
using runtime::symbols::collection;
using runtime::symbols::stack_switches;

namespace {

const std::string generator = std::string(TEST_DATA_DIR) + "/make_symbol_layout.py";
const std::string scratch = std::string(TEST_BINARY_DIR) + "/callstack_scratch";

using testing_support::command_output;

std::string hex(uint64_t v)
{
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
    return text;
}

void make_layout(const std::string& out, const std::string& json, const std::string& extra = "")
{
    command_output("/usr/bin/python3 " + generator + " '" + out + "' --json '" + json + "' " + extra);
}

// Captures here, so that frame 0 is this function.
__attribute__((noinline)) callstack_t* capture_here()
{
    auto* stack = static_cast<callstack_t*>(exceptions::capture_callstack(0));
    asm volatile("" ::: "memory");
    return stack;
}

// The fake module of the printing tests, at base 0x400000.
const char* const fake_module = R"({"name": "fake.so", "symbols": [
    [256, "_Z3fooi"], [512, "_ZN1a1bEv"], [512, "_ZN1c1dEv"],
    [768, "a_plain_c_function_name_of_41_characters_"], [1024, "_Z4tailv"]],
  "lines": [[256, "foo.cpp", "/src", 10], [384, "foo.cpp", "/src", 12], [1280, "z.cpp", "/src", 1]]})";
constexpr uintptr_t fake_base = 0x400000;

// The process-wide collection reads the file beside the test executable,
// written once: the fake module and this executable's module (with a line
// entry at the frame captured first).
class Callstack : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        stack_switches() = {true, false, false};
        captured.reset(capture_here());
        ASSERT_GT(captured->depth(), 1u);
        const auto& info = captured->infos[0];
        ASSERT_NE(info.module_name, nullptr);
        module = info.module_name;
        binary = info.module_path;
        frame_offset = reinterpret_cast<uintptr_t>(captured->frames[0]) - info.module_base;
        make_layout(runtime::sysinfo::executable_dir() + "/zrvlayout.sym",
                    std::string("{\"modules\": [") + fake_module + "]}",
                    "--binary '" + binary + "' --module '" + module + "' --address " + hex(frame_offset));
    }
    static void TearDownTestSuite()
    {
        captured.reset();
        std::remove((runtime::sysinfo::executable_dir() + "/zrvlayout.sym").c_str());
    }

    void SetUp() override { stack_switches() = {true, false, false}; }

    // A stack of fake frames at the given module offsets.
    static std::unique_ptr<callstack_t> fake(std::initializer_list<uintptr_t> offsets)
    {
        auto stack = std::make_unique<callstack_t>();
        for (uintptr_t o : offsets) {
            auto& info = stack->infos[stack->depth_];
            info.module_name = ::strdup("fake.so");
            info.module_base = fake_base;
            stack->frames[stack->depth_++] = reinterpret_cast<void*>(fake_base + o);
        }
        return stack;
    }

    static std::unique_ptr<callstack_t> captured;
    static std::string module, binary;
    static uintptr_t frame_offset;
};
std::unique_ptr<callstack_t> Callstack::captured;
std::string Callstack::module, Callstack::binary;
uintptr_t Callstack::frame_offset;

TEST_F(Callstack, CapturedFramesAgreeWithAddr2line)
{
    const auto lines = captured->lines(0);
    ASSERT_FALSE(lines.empty());
    // addr2line names the function and the source line of the same offset.
    std::istringstream answer(command_output("addr2line -f -C -e '" + binary + "' " + hex(frame_offset)));
    std::string function, where;
    std::getline(answer, function);
    std::getline(answer, where);
    EXPECT_EQ(function.rfind("(anonymous namespace)::capture_here()", 0), 0u) << function;
    const std::string expected_start = "\\ at " + function + "+0x";
    EXPECT_EQ(lines[0].rfind(expected_start, 0), 0u) << lines[0];
    // Without debug information addr2line knows no line ("file:?") and the
    // layout file holds the unknown place for the frame.
    const std::string place = where.substr(0, where.find(' '));
    const bool has_line = !place.empty() && std::isdigit(static_cast<unsigned char>(place.back()));
    EXPECT_NE(lines[0].find(has_line ? " " + place : std::string(" ?\?/??:0")), std::string::npos)
        << lines[0] << " / " << where;
    for (size_t i = 1; i < lines.size(); ++i)
        EXPECT_TRUE(lines[i].rfind("\\ by ", 0) == 0 || lines[i].rfind("|    ", 0) == 0) << lines[i];

    // Frames of the C library come from the dynamic linker alone.
    bool libc = false;
    for (const auto& l : lines)
        libc = libc || l.find(" libc.so.6") != std::string::npos;
    EXPECT_TRUE(libc);

    std::vector<std::string> texts;
    captured->traverse([&](std::string&& t) { texts.push_back(std::move(t)); });
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts[0].rfind(function + "+0x", 0), 0u) << texts[0];
}

TEST_F(Callstack, LineForms)
{
    struct {
        std::initializer_list<uintptr_t> offsets;
        int indentation;
        runtime::symbols::stack_switches_t switches;
        std::vector<std::string> lines;
    } cases[] = {
        {{0x100, 0x101}, 0, {true, false, false},
         {"\\ at foo(int) /src/foo.cpp:10", "\\ by foo(int)+0x1 /src/foo.cpp:10+0x1"}},
        {{0x100}, 2, {true, false, false}, {"  \\ at foo(int) /src/foo.cpp:10"}},
        // Two symbols at one start: one line each, then the line entries.
        {{0x200}, 0, {true, false, false}, {"\\ at a::b()", "|    c::d()", "|    /src/foo.cpp:12+0x80"}},
        // A 41-character name takes the several-line form alone.
        {{0x300}, 0, {true, false, false},
         {"\\ at a_plain_c_function_name_of_41_characters_", "|    /src/foo.cpp:12+0x180"}},
        // At or past the last line entry there is no line.
        {{0x500}, 0, {true, false, false}, {"\\ at tail()+0x100"}},
        {{0x101}, 0, {true, true, false}, {"\\ at 0x00000101 foo(int)+0x1 /src/foo.cpp:10+0x1"}},
        {{0x101}, 0, {true, true, true},
         {"\\ at foo(int)+0x1 /src/foo.cpp:10+0x1 (0x0000000000400101 0x0000000000400000 fake.so+0x101)"}},
        {{0x200}, 1, {true, false, true},
         {" \\ at a::b()", " |    c::d()", " |    /src/foo.cpp:12+0x80",
          " |     (0x0000000000400200 0x0000000000400000 fake.so+0x200)"}},
        // Before the first symbol and line: the dynamic linker's record.
        {{0x10}, 0, {true, false, false}, {"\\ at 0x0000000000400010 fake.so+0x10"}},
    };
    for (const auto& c : cases) {
        stack_switches() = c.switches;
        auto stack = fake(c.offsets);
        EXPECT_EQ(stack->lines(c.indentation), c.lines);
    }
}

TEST_F(Callstack, FramesWithoutModuleOrSymbols)
{
    auto stack = std::make_unique<callstack_t>();
    stack->frames[0] = reinterpret_cast<void*>(0x1234);
    stack->depth_ = 1;
    EXPECT_EQ(stack->lines(0), std::vector<std::string>{"\\ at 0x0000000000001234"});
    stack_switches() = {true, false, true};
    EXPECT_EQ(stack->lines(0), std::vector<std::string>{"\\ at 0x0000000000001234 (no module)"});

    // A symbol from the dynamic linker, with and without a module.
    stack->infos[0].symbol = ::strdup("_Z3barv");
    stack->infos[0].symbol_address = 0x1200;
    stack_switches() = {true, true, false};
    EXPECT_EQ(stack->lines(0), std::vector<std::string>{"\\ at 0x0000000000001234 bar()+0x34"});
    stack->infos[0].module_name = ::strdup("lib.so");
    stack->infos[0].module_base = 0x1000;
    EXPECT_EQ(stack->lines(0), std::vector<std::string>{"\\ at bar()+0x34 lib.so"});
    stack_switches() = {true, false, true};
    EXPECT_EQ(stack->lines(0),
              std::vector<std::string>{"\\ at bar()+0x34 (PC:0x0000000000001234 SYM:0x0000000000001200 "
                                       "MOD:0x0000000000001000 lib.so+0x234)"});
}

TEST_F(Callstack, SwitchesAndDepth)
{
    stack_switches() = {false, false, false};
    std::unique_ptr<exceptions::callstack_t> off(exceptions::capture_callstack(0));
    EXPECT_EQ(off->depth(), 0u);
    testing::internal::CaptureStderr();
    off->print(0, runtime::logging::is_logged(runtime::logging::SS_RUNTIME, runtime::logging::LL_ERROR), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    stack_switches() = {true, false, false};
    std::unique_ptr<exceptions::callstack_t> empty(exceptions::capture_callstack(1000));
    EXPECT_EQ(empty->depth(), 0u);
    testing::internal::CaptureStderr();
    empty->print(0, runtime::logging::is_logged(runtime::logging::SS_RUNTIME, runtime::logging::LL_ERROR), 0);
    empty->print(0, 0, 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Last message cought with no hardware stack information"),
              std::string::npos);

    std::unique_ptr<exceptions::callstack_t> made(
        exceptions::make_callstack(reinterpret_cast<const void*>(&::getpid), reinterpret_cast<const void*>(&::dladdr),
                                   nullptr));
    EXPECT_EQ(made->depth(), 2u);
    std::vector<std::string> texts;
    made->traverse([&](std::string&& t) { texts.push_back(std::move(t)); });
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(texts[0].find("getpid libc.so.6"), std::string::npos) << texts[0];
}

// The switches come from the environment: a flag is on when its variable is
// defined, whatever its value.
CHILD_TEST(CallstackEnvironment, SwitchesReadFromTheEnvironment)
{
    const auto& switches = stack_switches();
    EXPECT_TRUE(switches.trace);
    EXPECT_FALSE(switches.with_address);
    EXPECT_TRUE(switches.with_module);
    std::unique_ptr<callstack_t> stack(capture_here());
    const auto lines = stack->lines(0);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("\\ at ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[0].back(), ')') << lines[0];  // the module part
}

TEST(CallstackEnvironment, TraceVariablesTurnTheSwitchesOn)
{
    const auto child = run_child("CallstackEnvironment.SwitchesReadFromTheEnvironment",
                                 {"ZRVCSD_STACK_TRACE=1", "ZRVCSD_STACK_TRACE_WITH_MODULE=0"});
    EXPECT_EQ(child.status, 0) << child.errors;
}

class SymbolFile : public testing::Test {
protected:
    void SetUp() override { ::mkdir(scratch.c_str(), 0755); }

    static std::string load_error(const std::string& path)
    {
        collection c(&path);
        return c.is_open() ? std::string() : c.error_text();
    }

    static void write_bytes(const std::string& path, const std::string& bytes)
    {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }

    static std::string read_bytes(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

TEST_F(SymbolFile, LoadFailures)
{
    const std::string empty = scratch + "/empty.sym";
    make_layout(empty, R"({"modules": []})");
    const std::string bytes = read_bytes(empty);
    ASSERT_EQ(bytes.size(), 44u);
    {
        collection c(&empty);
        EXPECT_TRUE(c.is_open()) << c.error_text();
        EXPECT_EQ(c.modules_count(), 0u);
        EXPECT_EQ(c.file_size(), 44u);
        EXPECT_EQ(c.error_text(), "");
        EXPECT_EQ(c.file_path(), empty);
    }

    struct {
        const char* name;
        std::string bytes;
        std::string error;
    } cases[] = {
        {"flipped", std::string(bytes).replace(5, 1, 1, '\x01'), "invalid digest"},
        {"short", bytes.substr(0, 43), "too short file"},
        {"marker", "Sym2" + bytes.substr(4), "invalid marker"},
    };
    for (const auto& c : cases) {
        const std::string path = scratch + "/" + c.name + ".sym";
        write_bytes(path, c.bytes);
        EXPECT_EQ(load_error(path), c.error) << c.name;
    }

    make_layout(scratch + "/zero.sym", R"({"modules": [], "list_offset": 0})");
    EXPECT_EQ(load_error(scratch + "/zero.sym"), "invalid modules count");
    // A count the file cannot hold is refused before anything is reserved.
    make_layout(scratch + "/huge.sym", R"({"modules": [], "modules_count": 4294967295})");
    EXPECT_EQ(load_error(scratch + "/huge.sym"), "unable to read modules list (offset 8) because of the file ends before it");
    EXPECT_EQ(load_error(scratch + "/missing.sym"), runtime::errno_text(ENOENT));
}

TEST_F(SymbolFile, LookupsAndTables)
{
    const std::string path = scratch + "/tables.sym";
    make_layout(path, std::string(R"({"modules": [)") + fake_module +
                          R"(, {"name": "alpha", "symbols": [[16, "_Z1av"]], "lines_count": 1000000000},
                              {"name": "beta", "lines_count": 1000000000, "symbols_count": 1000000000},
                              {"name": "fake.so", "symbols": [[1, "dropped"]]}]})");
    collection c(&path);
    ASSERT_TRUE(c.is_open()) << c.error_text();
    std::vector<std::string> names;
    c.walk_modules([&](const runtime::symbols::module_info_t& m) { names.push_back(m.name); });
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "fake.so"}));  // the later fake.so is dropped

    auto two = c.find(fake_base + 0x250, "fake.so", fake_base);
    ASSERT_TRUE(two);
    ASSERT_EQ(two->symbols.size(), 2u);
    EXPECT_EQ(two->symbols[0].name, "_ZN1a1bEv");
    EXPECT_EQ(two->symbols[1].name, "_ZN1c1dEv");
    ASSERT_EQ(two->lines.size(), 1u);
    EXPECT_EQ(two->lines[0].text, "/src/foo.cpp");
    EXPECT_EQ(two->lines[0].line, 12u);

    EXPECT_FALSE(c.find(fake_base + 0x10, "fake.so", fake_base));
    EXPECT_FALSE(c.find(fake_base + 0x100, "other.so", fake_base));
    EXPECT_FALSE(c.find(fake_base + 0x100, nullptr, fake_base));

    // A table count beyond the file leaves that table empty and says so.
    auto alpha = c.find(0x20, "alpha", 0);
    ASSERT_TRUE(alpha);
    EXPECT_EQ(alpha->symbols.size(), 1u);
    EXPECT_TRUE(alpha->lines.empty());
    EXPECT_NE(c.error_text().find("unable to read module alpha lines (offset"), std::string::npos) << c.error_text();
    // "; " comes only before the symbols table's text.
    c.find(0x20, "beta", 0);
    EXPECT_NE(c.error_text().find("before itunable to read module beta lines (offset"), std::string::npos)
        << c.error_text();
    EXPECT_NE(c.error_text().find("before it; unable to read module beta symbols (offset"), std::string::npos)
        << c.error_text();

    std::vector<std::string> walked;
    c.walk_symbols([&](const std::string& m, const runtime::symbols::lookup_t::symbol_t& s) {
        walked.push_back(m + ":" + s.name + "@" + std::to_string(s.start));
    });
    EXPECT_EQ(walked, (std::vector<std::string>{"alpha:_Z1av@16", "fake.so:_Z3fooi@256", "fake.so:_ZN1a1bEv@512",
                                                "fake.so:_ZN1c1dEv@512",
                                                "fake.so:a_plain_c_function_name_of_41_characters_@768",
                                                "fake.so:_Z4tailv@1024"}));
    walked.clear();
    c.walk_lines([&](const std::string& m, const runtime::symbols::lookup_t::line_t& l) {
        walked.push_back(m + ":" + l.text + ":" + std::to_string(l.line));
    }, "fake.so");
    EXPECT_EQ(walked, (std::vector<std::string>{"fake.so:/src/foo.cpp:10", "fake.so:/src/foo.cpp:12",
                                                "fake.so:/src/z.cpp:1"}));

    // A changed file is read again.
    ::usleep(10000);
    make_layout(path, R"({"modules": []})");
    EXPECT_EQ(c.modules_count(), 0u);
}

}  // namespace
