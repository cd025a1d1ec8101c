// The downloader against files whose digests md5sum computes and ".lzma"
// files that lzma makes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>

#include "agent/update/downloader.hpp"
#include "frame/app/error_category.hpp"
#include "runtime/files/atomic_file.hpp"
#include "update_fixture.hpp"

using namespace update_test;
using qe::update::downloader_t;
using qe::update::file_state_t;

namespace {

// Swaps the file being unpacked for a folder that is not empty once the
// expansion has written its first block, so that the rename over it fails.
std::string swapped_path;
void swap_for_folder(size_t)
{
    if (swapped_path.empty())
        return;
    ::unlink(swapped_path.c_str());
    ::mkdir(swapped_path.c_str(), 0700);
    put_file(swapped_path + "/inside", "x");
    swapped_path.clear();
}

class downloader_test : public logged_test {
protected:
    void SetUp() override
    {
        logged_test::SetUp();
        dir = scratch / "update";
        ::mkdir(dir.c_str(), 0700);
    }

    // Offers `content` under `name` with its true size and digest.
    void offer(const std::string& name, const std::string& content, char selected = '1')
    {
        files.push_back({name, static_cast<uint32_t>(content.size()), md5_of(content, scratch.path())});
        mask.push_back(selected);
        if (selected == '1')
            body += content;
    }
    std::shared_ptr<downloader_t> make() { return downloader_t::create(dir, files, mask); }

    // Feeds `body` in pieces of the given lengths (the rest as one more piece).
    void feed(downloader_t& d, const std::vector<size_t>& pieces)
    {
        size_t at = 0;
        for (size_t n : pieces) {
            d.write(body.data() + at, n);
            at += n;
        }
        if (at < body.size())
            d.write(body.data() + at, body.size() - at);
    }

    std::string dir, body;
    std::vector<file_state_t> files;
    std::vector<char> mask;
};

TEST_F(downloader_test, TheSameFilesWhateverThePieces)
{
    const std::string a(700, 'a'), b = "b", c = std::string(3000, 'c') + "end";
    offer("a.vdb", a);
    offer("b.vdb", b);
    offer("c.vdb", c);
    const size_t total = a.size() + b.size() + c.size();
    struct split_t {
        const char* what;
        std::vector<size_t> pieces;
    };
    std::vector<split_t> splits{{"one piece over every file", {}},
                                {"split on the file boundaries", {a.size(), b.size()}},
                                {"a piece over the second file", {a.size() - 1, 3}},
                                {"an empty piece first", {0, 10}},
                                {"one-byte pieces", std::vector<size_t>(total, 1)}};
    for (const auto& s : splits) {
        auto d = make();
        feed(*d, s.pieces);
        EXPECT_FALSE(d->error()) << s.what << ": " << d->error().message();
        EXPECT_TRUE(d->complete()) << s.what;
        EXPECT_EQ(read_all(dir + "/a.vdb"), a) << s.what;
        EXPECT_EQ(read_all(dir + "/b.vdb"), b) << s.what;
        EXPECT_EQ(read_all(dir + "/c.vdb"), c) << s.what;
    }
    EXPECT_EQ(lines_with("Info: Downloaded: \"" + dir + "/c.vdb\"").size(), splits.size());
    EXPECT_FALSE(lines_with("Debug: Written 3003(3003) of: \"" + dir + "/c.vdb\"").empty());
}

TEST_F(downloader_test, EmptyFilesAreCreatedAndFinished)
{
    offer("first.vdb", "");
    offer("mid.vdb", "xyz");
    offer("empty.vdb", "");
    offer("last.vdb", "");
    auto d = make();
    // The first selected file exists before any data.
    EXPECT_TRUE(exists(dir + "/first.vdb"));
    EXPECT_FALSE(exists(dir + "/mid.vdb"));
    EXPECT_FALSE(d->complete());
    d->write(body.data(), body.size());
    EXPECT_FALSE(d->error());
    // Empty files after the last data are finished with it.
    EXPECT_TRUE(d->complete());
    for (const char* name : {"first.vdb", "empty.vdb", "last.vdb"}) {
        EXPECT_TRUE(exists(dir + "/" + name)) << name;
        EXPECT_EQ(read_all(dir + "/" + name), "") << name;
    }
    // Nothing more to take: an empty piece is harmless, data is an error.
    d->write("", 0);
    EXPECT_FALSE(d->error());
    d->write("x", 1);
    EXPECT_EQ(d->error(), zv::make_error_code(zv::EC_BAD_MESSAGE_SIZE));
    EXPECT_EQ(lines_with("Error: Downloading failed: ").size(), 1u);
}

TEST_F(downloader_test, UnmarkedFilesAreSkippedAndOnlyTheLastComponentIsUsed)
{
    offer("skip1.vdb", "111", '0');
    offer("skip2.vdb", "222", 'x');
    offer("sub/x.vdb", "payload");
    std::vector<std::tuple<unsigned, unsigned, std::string>> progress;
    auto d = make();
    EXPECT_TRUE(exists(dir + "/x.vdb"));
    d->progress.connect([&](unsigned n, unsigned done, const std::string& p) { progress.emplace_back(n, done, p); });
    d->write(body.data(), body.size());
    EXPECT_FALSE(d->error());
    EXPECT_EQ(read_all(dir + "/x.vdb"), "payload");
    EXPECT_EQ(names_in(dir), std::set<std::string>{"x.vdb"});
    EXPECT_FALSE(exists(scratch / "sub"));
    EXPECT_TRUE(progress.empty());  // raised once, at construction, before the slot came

    files.clear(), mask.clear(), body.clear();
    offer("skip.vdb", "s", '0');
    offer("one.vdb", "1");
    offer("two.vdb", "2");
    progress.clear();
    auto counted = downloader_t::create(dir, files, mask);
    counted->progress.connect([&](unsigned n, unsigned done, const std::string& p) { progress.emplace_back(n, done, p); });
    counted->write(body.data(), body.size());
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0], std::make_tuple(3u, 1u, dir + "/two.vdb"));
}

TEST_F(downloader_test, AMismatchRemovesEverySelectedFileAndEndsTheDownload)
{
    offer("a.vdb", "first file");
    offer("b.vdb", "second file");
    offer("c.vdb", "third file");
    // The right digest, but in upper case.
    for (char& ch : files[1].md5)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto d = make();
    d->write(body.data(), 21);  // through the second file
    EXPECT_EQ(d->error(), zv::make_error_code(zv::EC_BAD_CHECKSUM));
    EXPECT_EQ(lines_with("Error: Downloaded file doesn't match offered, ignoring").size(), 1u);
    EXPECT_EQ(lines_with("Error: Downloading failed: ").size(), 1u);
    EXPECT_EQ(lines_with("Debug: Removing: ").size(), 3u);
    d->write(body.data() + 21, body.size() - 21);
    EXPECT_EQ(names_in(dir), std::set<std::string>{});
    EXPECT_FALSE(d->complete());
}

TEST_F(downloader_test, AWrongSizeInTheOfferIsAMismatch)
{
    offer("a.vdb", "abc");
    files[0].size = 2;
    auto d = make();
    d->write(body.data(), 2);
    EXPECT_EQ(d->error(), zv::make_error_code(zv::EC_BAD_CHECKSUM));
}

TEST_F(downloader_test, LzmaFilesAreCheckedAsReceivedThenUnpackedUnderTheirName)
{
    const std::string plain = scratch / "plain";
    ASSERT_EQ(std::system(("seq 1 50000 > '" + plain + "'").c_str()), 0);
    const std::string packed = lzma9(plain);
    offer("bases/d.vdb.lzma", packed);
    offer("e.vdb", "tail");
    auto d = make();
    feed(*d, {packed.size() / 2});
    EXPECT_FALSE(d->error()) << d->error().message();
    // Received as offered; the unpacking is left to the caller.
    EXPECT_EQ(read_all(dir + "/d.vdb.lzma"), packed);
    EXPECT_EQ(d->packed(), std::vector<std::string>{dir + "/d.vdb.lzma"});
    const uint64_t unpacked = read_all(plain).size();
    qe::update::unpack_in_place(dir, dir + "/d.vdb.lzma", unpacked);
    EXPECT_EQ(read_all(dir + "/d.vdb.lzma"), read_all(plain));
    put_file(scratch / "again.lzma", packed);
    EXPECT_EQ(read_all(dir + "/d.vdb.lzma"), shell_output("xz --format=lzma -dc '" + (scratch / "again.lzma") + "'"));
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"d.vdb.lzma", "e.vdb"}));
    EXPECT_EQ(lines_with("Debug: Renaming \"" + dir + "/").size(), 1u);

    // A damaged stream with the right digest, and an expansion past the
    // limit (declared, or of unknown size as the lzma tool writes it), fail
    // and leave the received file only.
    ASSERT_EQ(std::system(("lzma -9 -c < '" + plain + "' > '" + (scratch / "unsized.lzma") + "'").c_str()), 0);
    const struct {
        std::string name, content;
        uint64_t limit;
        std::string failure;
    } failing[] = {
        {"bad.vdb.lzma", packed.substr(0, packed.size() / 3), unpacked, ""},
        {"big.vdb.lzma", packed, unpacked - 1, "the expansion grows past " + std::to_string(unpacked - 1) + " bytes"},
        {"unsized.vdb.lzma", read_all(scratch / "unsized.lzma"), 100000, "the expansion grows past 100000 bytes"},
    };
    for (const auto& c : failing) {
        const std::string path = dir + "/" + c.name;
        put_file(path, c.content);
        try {
            qe::update::unpack_in_place(dir, path, c.limit);
            ADD_FAILURE() << c.name << " unpacked";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.failure), std::string::npos) << c.name << ": " << e.what();
        }
        EXPECT_EQ(read_all(path), c.content) << c.name;
        ::unlink(path.c_str());
        EXPECT_EQ(names_in(dir), (std::set<std::string>{"d.vdb.lzma", "e.vdb"})) << c.name;
    }
}

TEST_F(downloader_test, CancelAndShortBodies)
{
    offer("a.vdb", "aaaa");
    offer("b.vdb", "bbbb");
    auto d = make();
    d->write(body.data(), 2);
    d->cancel();
    d->write(body.data() + 2, body.size() - 2);
    EXPECT_EQ(d->error(), zv::make_error_code(zv::EC_CANCELED));
    EXPECT_EQ(read_all(dir + "/a.vdb"), "aa");
    EXPECT_FALSE(exists(dir + "/b.vdb"));

    auto short_body = make();
    short_body->write(body.data(), body.size() - 1);
    EXPECT_FALSE(short_body->error());
    EXPECT_FALSE(short_body->complete());
}

TEST_F(downloader_test, UnusableNamesAreRefusedBeforeAnythingIsWritten)
{
    for (const std::string& name : std::vector<std::string>{"..", "sub/..", ".", "", "sub/", std::string("a\0b", 3)}) {
        files.clear(), mask.clear(), body.clear();
        offer("good.vdb", "g");
        offer(name, "x");
        try {
            make();
            ADD_FAILURE() << "accepted " << name;
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), zv::make_error_code(zv::EC_INVALID_ARGUMENT));
            EXPECT_NE(std::string(e.what()).find("offered file name"), std::string::npos);
        }
        EXPECT_EQ(names_in(dir), std::set<std::string>{}) << name;
    }
    // An unselected file may bear any name.
    files.clear(), mask.clear(), body.clear();
    offer("..", "x", '0');
    offer("ok.vdb", "k");
    auto d = make();
    d->write(body.data(), body.size());
    EXPECT_FALSE(d->error());
}

TEST_F(downloader_test, ALinkAtAFileNameIsNeverFollowed)
{
    ASSERT_EQ(::symlink((scratch / "outside").c_str(), (dir + "/a.vdb").c_str()), 0);
    offer("a.vdb", "data");
    EXPECT_THROW(make(), boost::system::system_error);
    EXPECT_FALSE(exists(scratch / "outside"));

    files.clear(), mask.clear(), body.clear();
    offer("b.vdb", "1");
    offer("a.vdb", "data");
    auto d = make();
    d->write(body.data(), body.size());
    EXPECT_TRUE(d->error());
    EXPECT_FALSE(exists(scratch / "outside"));
}

TEST_F(downloader_test, AFifoAtAFileNameNeitherTakesTheDataNorWaits)
{
    const std::string fifo = dir + "/a.vdb";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // With a reader waiting, an open for writing would take the data.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    offer("a.vdb", "data");
    EXPECT_THROW(make(), boost::system::system_error);
    char byte;
    EXPECT_LE(::read(reader, &byte, 1), 0);
    ::close(reader);
    if (HasFailure())
        return;  // the open without a reader would never return
    EXPECT_THROW(make(), boost::system::system_error);
    struct stat st;
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(downloader_test, AFailedRenameLeavesNoTemporary)
{
    const std::string plain = scratch / "plain";
    ASSERT_EQ(std::system(("seq 1 50000 > '" + plain + "'").c_str()), 0);
    const std::string path = dir + "/d.vdb.lzma";
    put_file(path, lzma9(plain));
    swapped_path = path;
    runtime::file::test_hooks::after_chunk_hook = swap_for_folder;
    try {
        qe::update::unpack_in_place(dir, path, UINT64_MAX);
        ADD_FAILURE() << "renamed over a folder";
    } catch (const boost::system::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("rename"), std::string::npos) << e.what();
    }
    runtime::file::test_hooks::after_chunk_hook = nullptr;
    EXPECT_EQ(names_in(dir), std::set<std::string>{"d.vdb.lzma"});
}

}  // namespace
