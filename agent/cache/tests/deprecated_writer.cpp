// Writes the plaintext of older installations' cache files with classes of
// its own, made from the stored layout alone (roots, members in order, class
// versions) and nothing of the agent, so the agent's readers are checked
// against a writer that shares none of their code. The archive goes to
// standard output.
//
//     deprecated_writer agent-state CONNECTION_HEX INFO_HEX
//         the root's two records, each given as its protobuf encoding
//     deprecated_writer authcache [SERVER ID PASSWORD]...
//     deprecated_writer newbie-id ID

#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>
#include <boost/serialization/vector.hpp>

#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// One protobuf record as a byte vector. The root's two records are of two
// classes, each with its own class information in the archive.
template <int Which>
struct record {
    std::vector<char> bytes;
    template <class A>
    void serialize(A& ar, unsigned)
    {
        ar & bytes;
    }
};

// "agent-state": the connection record, then the app-info record.
struct agent_state {
    record<0> connection;
    record<1> info;
    template <class A>
    void serialize(A& ar, unsigned)
    {
        ar & connection & info;
    }
};

// "authcache": the map of server to (identifier, password).
struct authcache {
    std::map<std::string, std::pair<std::string, std::string>> entries;
    template <class A>
    void serialize(A& ar, unsigned)
    {
        ar & entries;
    }
};

bool from_hex(const std::string& text, std::vector<char>& out)
{
    if (text.size() % 2 != 0)
        return false;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int byte = 0;
        for (const char c : text.substr(i, 2)) {
            const auto digit = std::string("0123456789abcdef").find(c);
            if (digit == std::string::npos)
                return false;
            byte = byte * 16 + int(digit);
        }
        out.push_back(char(byte));
    }
    return true;
}

template <class T>
void write(const T& object)
{
    boost::archive::text_oarchive ar(std::cout);
    ar << object;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::string kind = args.empty() ? "" : args[0];
    if (kind == "agent-state" && args.size() == 3) {
        agent_state root;
        if (!from_hex(args[1], root.connection.bytes) || !from_hex(args[2], root.info.bytes)) {
            std::cerr << "bad hex\n";
            return 2;
        }
        write(root);
    } else if (kind == "authcache" && args.size() % 3 == 1) {
        authcache root;
        for (std::size_t i = 1; i < args.size(); i += 3)
            root.entries[args[i]] = {args[i + 1], args[i + 2]};
        write(root);
    } else if (kind == "newbie-id" && args.size() == 2) {
        write(args[1]);
    } else {
        std::cerr << "usage: deprecated_writer agent-state HEX HEX | authcache [SERVER ID PASSWORD]... | newbie-id ID\n";
        return 2;
    }
    return 0;
}
