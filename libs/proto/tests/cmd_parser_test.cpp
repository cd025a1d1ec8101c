// The received-command parser over a table of streams, each fed whole, byte
// by byte and in random chunks with the same events; sequence numbers, header
// and body limits, writers and the masked log of credential commands.
#include "proto/text/cmd_parser.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "log_capture.hpp"
#include "proto/start/statics.hpp"
#include "proto/text/errors.hpp"
#include "temp_dir.hpp"

using network::proto::cmd_parser;
using network::proto::parser_owner_t;

namespace {

// Records every event as one line; wants a descriptor for names in `bodied`.
struct receiver_t : network::proto::text_proto_cmd_parser_events_t {
    std::set<std::string> bodied{"NAME", "BIG", "FILE", "CUSTOM"};
    std::vector<std::string> events;
    cmd_parser* parser = nullptr;
    std::string file_path;
    std::shared_ptr<network::proto::body_writer_iface> writer;

    bool wants_body_descriptor(const std::string& name) override
    {
        events.push_back("want " + name);
        return bodied.count(name) != 0;
    }
    void on_command(uint32_t seq, std::optional<uint32_t> length, const runtime::lstr_t& params) override
    {
        events.push_back("cmd " + std::to_string(seq) + (length ? " T" + std::to_string(*length) : "") + " <" +
                         params.to_string() + ">");
        if (parser && parser->name() == "FILE")
            parser->attach_body_file(file_path.c_str(), false);
        if (parser && parser->name() == "CUSTOM")
            parser->set_body_writer(writer);
    }
    void on_command_complete(uint32_t seq, std::optional<uint32_t>, const runtime::lstr_t& params,
                             std::vector<char>& body) override
    {
        events.push_back("done " + std::to_string(seq) + " <" + params.to_string() + "> [" +
                         std::string(body.begin(), body.end()) + "]");
    }
    void on_body_progress(uint32_t length, uint32_t received) override
    {
        (void)length;
        last_progress = received;
    }
    uint32_t last_progress = 0;
};

struct result_t {
    std::vector<std::string> events;
    std::string error;
    bool operator==(const result_t&) const = default;
};

void PrintTo(const result_t& r, std::ostream* out)
{
    for (const auto& e : r.events)
        *out << e << "; ";
    *out << "error: " << r.error;
}

// Feeds `stream` cut at `cuts` (ascending offsets) into a fresh parser.
// Without sequence numbers a command reports the last received number: start
// the counter at 1 so that it reads 0.
result_t run(const std::string& stream, bool has_seq, const std::vector<size_t>& cuts, uint32_t first_seq = 0)
{
    if (!has_seq && first_seq == 0)
        first_seq = 1;
    auto receiver = std::make_shared<receiver_t>();
    parser_owner_t owner{"conn", first_seq, receiver};
    cmd_parser parser(&owner, has_seq, "rcv");
    receiver->parser = &parser;
    result_t result;
    size_t at = 0;
    try {
        for (size_t cut : cuts) {
            parser.feed(stream.data() + at, cut - at);
            at = cut;
        }
        parser.feed(stream.data() + at, stream.size() - at);
    } catch (const network::proto::exceptions_namespace::internal_parser_violation::shell& e) {
        result.error = e.what();
    }
    for (auto& e : receiver->events)
        if (e.rfind("want ", 0) != 0)
            result.events.push_back(e);
    return result;
}

std::vector<size_t> every_byte(size_t n)
{
    std::vector<size_t> cuts;
    for (size_t i = 1; i < n; ++i)
        cuts.push_back(i);
    return cuts;
}

std::vector<size_t> random_cuts(size_t n, std::mt19937& rng)
{
    std::vector<size_t> cuts;
    for (size_t i = 1; i < n; ++i)
        if (rng() % 3 == 0)
            cuts.push_back(i);
    return cuts;
}

}  // namespace

TEST(CmdParser, StreamTable)
{
    struct row_t {
        const char* label;
        std::string stream;
        bool has_seq;
        std::vector<std::string> events;
        std::string error;
    };
    const std::vector<row_t> rows = {
        {"first command", "0 PING\r\n1 NOOP a\r\n", true, {"cmd 0 <>", "done 0 <> []", "cmd 1 <a>", "done 1 <a> []"}, ""},
        {"octal and hex numbers", "0 A\r\n01 B\r\n0x2 C\r\n", true,
         {"cmd 0 <>", "done 0 <> []", "cmd 1 <>", "done 1 <> []", "cmd 2 <>", "done 2 <> []"}, ""},
        {"wrong number", "5 NOOP x\r\n", true, {}, "invalid sequence number 5, must be 0 (rest: 'NOOP%Sx%L')"},
        {"no number", "PING\r\n", true, {}, "unable to convert part of sequence number \"PING\\x0D\\x0A\" to uint because of "
                                            "invalid character 'P' (0x50) in \"unsigned int\" number \"PING\\x0D\\x0A\" at position 1"},
        {"20 characters", "00000000000000000000 PING\r\n", true, {"cmd 0 <>", "done 0 <> []"}, ""},
        {"21 characters", "000000000000000000000 PING\r\n", true, {},
         "unable to convert part of sequence number \"000000000000000000000\" to uint because of more than 20 characters"},
        {"08 is no octal", "08 X\r\n", true, {}, ""},
        {"descriptor with body", "NAME T5 a b\r\nhello\r\n", false, {"cmd 0 T5 <a b>", "done 0 <a b> [hello]"}, ""},
        {"descriptor none", "NAME n a\r\n", false, {"cmd 0 <a>", "done 0 <a> []"}, ""},
        {"descriptor missing", "NAME a b\r\n", false, {"cmd 0 <a b>", "done 0 <a b> []"}, ""},
        {"descriptor invalid", "NAME Tx a\r\n", false, {"cmd 0 <Tx a>", "done 0 <Tx a> []"}, ""},
        {"empty body", "NAME T0\r\n\r\nNAME N\r\n", false,
         {"cmd 0 T0 <>", "done 0 <> []", "cmd 0 <>", "done 0 <> []"}, ""},
        {"body without CR", "NAME T2\r\nabX\n", false, {"cmd 0 T2 <>"}, "unable to find \\r after command \"NAME\" body"},
        {"body without LF", "NAME T2\r\nab\rX", false, {"cmd 0 T2 <>"},
         "unable to find \\n after \\r after command \"NAME\" body"},
        {"header without LF", "PING\rX", false, {}, "unable to find \\n symbol after \\r after \"\" command"},
        {"empty name", "   \r\n", false, {}, "command name not found"},
        {"LF inside header", "PI\nNG x\r\n", false, {"cmd 0 <x>", "done 0 <x> []"}, ""},
        {"blanks trimmed", "  NOOP   a  b  \r\n", false, {"cmd 0 <a  b>", "done 0 <a  b> []"}, ""},
        {"no descriptor wanted", "PING T5 x\r\n", false, {"cmd 0 <T5 x>", "done 0 <T5 x> []"}, ""},
        {"body too large for memory", "BIG T67108865\r\n", false, {"cmd 0 T67108865 <>"},
         "command BIG body of 67108865 bytes exceeds the limit of 67108864 bytes in memory"},
        {"4 GiB announced", "BIG T4294967295\r\n", false, {"cmd 0 T4294967295 <>"},
         "command BIG body of 4294967295 bytes exceeds the limit of 67108864 bytes in memory"},
        {"length beyond 32 bits", "BIG T4294967296 x\r\n", false, {"cmd 0 <T4294967296 x>", "done 0 <T4294967296 x> []"}, ""},
    };
    std::mt19937 rng(7);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const result_t whole = run(row.stream, row.has_seq, {});
        if (std::string(row.label) == "08 is no octal") {
            EXPECT_NE(whole.error.find("unable to convert sequence number \"08\""), std::string::npos) << whole.error;
            continue;
        }
        EXPECT_EQ(whole.events, row.events);
        EXPECT_EQ(whole.error, row.error);
        // Errors that quote the rest of the chunk or the number so far depend
        // on the cuts; every other outcome must not.
        if (row.error.find("rest:") == std::string::npos && row.error.find("part of") == std::string::npos) {
            EXPECT_EQ(run(row.stream, row.has_seq, every_byte(row.stream.size())), whole);
            for (int i = 0; i < 5; ++i)
                EXPECT_EQ(run(row.stream, row.has_seq, random_cuts(row.stream.size(), rng)), whole);
        }
    }
}

TEST(CmdParser, SequenceNumberSplitOverChunks)
{
    const result_t r = run("1" "2 NOOP\r\n", true, {1}, 12);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.events, (std::vector<std::string>{"cmd 12 <>", "done 12 <> []"}));
    const result_t wrong = run("5 NOOP\r\n", true, {}, 3);
    EXPECT_EQ(wrong.error, "invalid sequence number 5, must be 3 (rest: 'NOOP%L')");
}

// A number that never ends is refused at once, not re-read on every chunk.
TEST(CmdParser, EndlessSequenceNumberFailsAtOnce)
{
    parser_owner_t owner{"conn", 0, std::make_shared<receiver_t>()};
    cmd_parser parser(&owner, true, "rcv");
    const std::string chunk(4096, '0');
    int fed = 0;
    std::string error;
    try {
        for (; fed < 256; ++fed)
            parser.feed(chunk.data(), chunk.size());
    } catch (const network::proto::exceptions_namespace::internal_parser_violation::shell& e) {
        error = e.what();
    }
    EXPECT_EQ(fed, 0);
    EXPECT_EQ(error, "unable to convert part of sequence number \"" + std::string(21, '0') +
                         "\" to uint because of more than 20 characters");
}

// What the framing errors quote of the wire: credential commands masked as in
// the framing log (nothing behind them, a body may follow), control bytes and
// ill-formed UTF-8 escaped, at most 256 bytes.
TEST(CmdParser, ErrorsQuoteTheWireSafely)
{
    struct row_t {
        const char* label;
        std::string stream;
        std::string error;
    };
    const std::string long_rest(300, 'a');
    const std::string quoted_cut = std::string(254, 'a') + "%L...";
    const row_t rows[] = {
        {"credential command behind a wrong number", "5 PROXYLOGIN user pass\r\n",
         "invalid sequence number 5, must be 0 (rest: 'PROXYLOGIN%S***')"},
        {"credential command further on", "5 PING\r\n6 CONFIG T6\r\nsecret\r\n",
         "invalid sequence number 5, must be 0 (rest: 'PING%L6%SCONFIG%S***')"},
        {"credential command without a number", "SAVECONFIG T4\r\npass\r\n",
         "unable to convert sequence number \"SAVECONFIG\" to number (rest: '***') because of invalid character 'S' "
         "(0x53) in \"unsigned int\" number \"SAVECONFIG\" at position 1"},
        {"other commands shown", "5 NOOP x\r\n6 GOTITX y\r\n",
         "invalid sequence number 5, must be 0 (rest: 'NOOP%Sx%L6%SGOTITX%Sy%L')"},
        {"rest cut", "5 " + long_rest.substr(0, 254) + "\r\n" + long_rest,
         "invalid sequence number 5, must be 0 (rest: '" + quoted_cut + "')"},
        {"control bytes and bad UTF-8", "\x1b[2J\xff\xc3\xa9\x7f x\r\n",
         "unable to convert sequence number \"\\x1B[2J\\xFF\xc3\xa9\\x7F\" to number (rest: 'x%L') because of invalid "
         "character \\x1b in \"unsigned int\" number \"\\x1B[2J\\xFF\xc3\xa9\\x7F\" at position 1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(run(row.stream, true, {}).error, row.error);
    }
}

TEST(CmdParser, HeaderLimit)
{
    const std::string longest(cmd_parser::max_header - 2, 'x');
    const result_t ok = run("N " + longest + "\r\n", false, {});
    EXPECT_EQ(ok.error, "");
    ASSERT_EQ(ok.events.size(), 2u);
    const result_t over = run("N " + longest + "x\r\n", false, {});
    EXPECT_EQ(over.error, "command header exceed maximum header size");
}

TEST(CmdParser, BodyIntoFileAndWriter)
{
    temp_dir_t dir;
    auto receiver = std::make_shared<receiver_t>();
    receiver->file_path = dir / "sub/body";
    struct counting_t : network::proto::body_writer_iface {
        std::string bytes;
        void write(const char* data, size_t n) override { bytes.append(data, n); }
    };
    auto writer = std::make_shared<counting_t>();
    writer->set_count(99);
    receiver->writer = writer;
    parser_owner_t owner{"conn", 1, receiver};
    cmd_parser parser(&owner, false, "rcv");
    receiver->parser = &parser;
    const std::string stream = "FILE T3\r\nabc\r\nCUSTOM T4 p\r\nwxyz\r\n";
    for (char c : stream)
        parser.feed(&c, 1);
    EXPECT_EQ(receiver->events.back(), "done 0 <p> []");
    EXPECT_EQ(writer->bytes, "wxyz");
    EXPECT_EQ(writer->count(), 4u);
    std::string stored;
    std::FILE* f = std::fopen((dir / "sub/body").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buffer[16];
    stored.assign(buffer, std::fread(buffer, 1, sizeof buffer, f));
    std::fclose(f);
    EXPECT_EQ(stored, "abc");
}

TEST(CmdParser, ReceiverGoneAndCounters)
{
    parser_owner_t owner{"conn", 0, {}};
    cmd_parser parser(&owner, true, "rcv");
    const uint64_t before = network::proto::commands_received;
    // Without a receiver no descriptor is wanted: "T3" stays a parameter.
    const std::string stream = "0 NAME T3\r\n1 X\r\n";
    parser.feed(stream.data(), stream.size());
    EXPECT_EQ(owner.incoming, 2u);
    EXPECT_EQ(network::proto::commands_received - before, 2u);
}

TEST(CmdParser, LogMasksCredentialCommands)
{
    log_capture capture("TextProtocol:TRACE3");
    auto receiver = std::make_shared<receiver_t>();
    parser_owner_t owner{"conn", 0, receiver};
    cmd_parser parser(&owner, true, "rcv");
    const std::string stream = "0 GOTIT station secret\r\n1 PING  x \r\n";
    parser.feed(stream.data(), stream.size());
    const auto texts = capture.texts();
    EXPECT_EQ(texts, (std::vector<std::string>{"conn: rcv <0 GOTIT ***>", "conn: rcv <1 PING  x >"}));
    cmd_parser injected(&owner, false, "inj");
    const std::string line = "EMPLACED OK pw\r\n";
    injected.feed(line.data(), line.size());
    EXPECT_EQ(capture.texts().back(), "conn: inj <EMPLACED ***>");
}
