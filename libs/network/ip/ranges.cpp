#include "network/ip/ranges.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <list>

#include "network/spec/endpoint_resolution.hpp"
#include "network/start/statics.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/text/string_utils.hpp"

namespace network::utils {

namespace {

using exceptions_namespace::BUG_exception;
using exceptions_namespace::parse_exception;
namespace asio_ip = boost::asio::ip;

constexpr uint64_t saturated = std::numeric_limits<uint64_t>::max();
enum : int32_t { kind_single = 0, kind_range = 1 };

template <class Member>
struct item_t {
    int32_t kind = kind_single;
    std::string text;
    std::vector<Member> members;
    std::string low, high;
};

std::vector<std::string> pieces(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        std::string piece =
            runtime::trimmed(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!piece.empty())
            out.push_back(std::move(piece));
        if (comma == std::string::npos)
            return out;
        start = comma + 1;
    }
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > saturated - b ? saturated : a + b; }

uint32_t tail32(const std::string& bytes)
{
    const size_t n = bytes.size();
    uint32_t v = 0;
    for (size_t i = n - 4; i < n; ++i)
        v = (v << 8) | static_cast<unsigned char>(bytes[i]);
    return v;
}

// Both bounds of one length; equal before the last four bytes gives the
// count of the tail, else saturates.
uint64_t tail_count(const std::string& low, const std::string& high)
{
    if (low.compare(0, low.size() - 4, high, 0, high.size() - 4) != 0)
        return saturated;
    return uint64_t(tail32(high)) - tail32(low) + 1;
}

// Big-endian increment; all 0xff bytes stay as they are.
void increment(std::string& bytes)
{
    if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) == 0xff; }))
        return;
    for (size_t i = bytes.size(); i-- > 0;) {
        auto& b = reinterpret_cast<unsigned char&>(bytes[i]);
        if (b != 0xff) {
            ++b;
            return;
        }
        b = 0;
    }
}

void log_piece_failure(const std::string& piece, const char* text)
{
    using namespace runtime::logging;
    if (auto h = is_logged(SS_NETWORK, LL_ERROR))
        message(h, "Unable to parse ip-range \"%s\" because of %s", piece.c_str(), text);
}

// Parses the pieces of `text` with `parse`, which fills an item or raises.
template <class Impl, class Parse>
void parse_all(Impl& impl, const std::string& text, Parse parse)
{
    using item = typename decltype(impl.valid)::value_type;
    for (const auto& piece : pieces(text)) {
        item it;
        it.text = piece;
        try {
            parse(piece, it);
        } catch (const std::exception& e) {
            log_piece_failure(piece, exceptions::std_exception_text(e).c_str());
            it.members.clear();
        } catch (...) {
            log_piece_failure(piece, exceptions::EX_general_error);
            it.members.clear();
        }
        (it.members.empty() ? impl.invalid : impl.valid).push_back(std::move(it));
    }
    impl.current = impl.valid.end();
}

template <class Items>
std::string join_texts(const Items& items)
{
    std::string out;
    for (const auto& it : items) {
        if (!out.empty())
            out += ", ";
        out += it.text;
    }
    return out;
}

// ---- addresses ----

std::string address_bytes(const asio_ip::address& a)
{
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        return std::string(reinterpret_cast<const char*>(b.data()), b.size());
    }
    const auto b = a.to_v6().to_bytes();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

asio_ip::address bytes_address(const std::string& bytes, uint32_t scope = 0)
{
    if (bytes.size() == 4) {
        asio_ip::address_v4::bytes_type b;
        std::memcpy(b.data(), bytes.data(), 4);
        return asio_ip::address_v4(b);
    }
    if (bytes.size() == 16) {
        asio_ip::address_v6::bytes_type b;
        std::memcpy(b.data(), bytes.data(), 16);
        return asio_ip::address_v6(b, scope);
    }
    BUG_exception::raise("unsupported address family");
}

// IPv4 before IPv6; IPv6 by bytes, then scope.
int address_compare(const asio_ip::address& a, const asio_ip::address& b)
{
    if (a.is_v4() != b.is_v4())
        return a.is_v4() ? -1 : 1;
    if (a.is_v4()) {
        const uint32_t x = a.to_v4().to_uint(), y = b.to_v4().to_uint();
        return x < y ? -1 : x > y ? 1 : 0;
    }
    const int c = address_bytes(a).compare(address_bytes(b));
    if (c != 0)
        return c < 0 ? -1 : 1;
    const uint32_t x = a.to_v6().scope_id(), y = b.to_v6().scope_id();
    return x < y ? -1 : x > y ? 1 : 0;
}

asio_ip::address address_literal(std::string text)
{
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    boost::system::error_code error;
    const auto v6 = asio_ip::make_address_v6(text, error);
    if (!error)
        return v6;
    const auto v4 = asio_ip::make_address_v4(text, error);
    if (!error)
        return v4;
    throw boost::system::system_error(boost::asio::error::invalid_argument);
}

// A literal, else every IPv6 and then every IPv4 address of the name.
std::vector<asio_ip::address> resolve_members(const std::string& text)
{
    std::vector<asio_ip::address> out;
    try {
        out.push_back(address_literal(text));
        return out;
    } catch (const boost::system::system_error&) {
    }
    for (int mode : {1, 0}) {
        try {
            for (const auto& ep : resolve_all_datagram_endpoints(text, 2193, mode))
                out.push_back(ep.address());
        } catch (const std::exception&) {  // the library's shells too
        }
    }
    return out;
}

bool is_address_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '[' || c == ']' || c == '%' || c == '.' || c == ':';
}

void parse_single(const std::string& text, const std::string& piece, item_t<asio_ip::address>& it)
{
    it.kind = kind_single;
    it.members = resolve_members(text);
    if (it.members.empty())
        parse_exception::raise("unable to resolve \"%s\"", piece.c_str());
}

void parse_address_range(const std::string& piece, size_t dash, item_t<asio_ip::address>& it)
{
    it.members = resolve_members(piece);
    if (!it.members.empty()) {
        it.kind = kind_single;
        return;
    }
    const auto a = address_literal(runtime::trimmed(piece.substr(0, dash)));
    const auto b = address_literal(runtime::trimmed(piece.substr(dash + 1)));
    if (a.is_v4() != b.is_v4())
        parse_exception::raise("address family mismatch for ip-range \"%s\"", piece.c_str());
    if (address_compare(b, a) < 0)
        parse_exception::raise("invalid order of addresses in ip-range \"%s\"", piece.c_str());
    it.kind = kind_range;
    it.members = {a, b};
    it.low = address_bytes(a);
    it.high = address_bytes(b);
}

unsigned leading_ones(const std::string& bytes)
{
    unsigned n = 0;
    for (unsigned char b : bytes) {
        for (int bit = 7; bit >= 0; --bit) {
            if (!(b & (1u << bit)))
                return n;
            ++n;
        }
    }
    return n;
}

void parse_network(const std::string& piece, size_t slash, item_t<asio_ip::address>& it)
{
    const auto a = address_literal(runtime::trimmed(piece.substr(0, slash)));
    const std::string mask = runtime::trimmed(piece.substr(slash + 1));
    unsigned prefix = 0;
    const bool decimal =
        !mask.empty() && std::all_of(mask.begin(), mask.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (decimal) {
        // Any length: a value past every prefix saturates and is refused below.
        for (char c : mask)
            prefix = std::min(prefix * 10 + static_cast<unsigned>(c - '0'), 1000u);
    } else {
        prefix = leading_ones(address_bytes(address_literal(mask)));
    }
    const std::string bytes = address_bytes(a);
    if (prefix > bytes.size() * 8)
        parse_exception::raise("invalid mask in ip-range \"%s\"", piece.c_str());
    std::string low = bytes, high = bytes;
    for (size_t bit = prefix; bit < bytes.size() * 8; ++bit) {
        const unsigned char m = static_cast<unsigned char>(0x80u >> (bit % 8));
        low[bit / 8] = static_cast<char>(static_cast<unsigned char>(low[bit / 8]) & ~m);
        high[bit / 8] = static_cast<char>(static_cast<unsigned char>(high[bit / 8]) | m);
    }
    it.kind = kind_range;
    it.low = low;
    it.high = high;
    it.members = {bytes_address(low), bytes_address(high)};  // scope 0, as the cursor yields them
}

void parse_address_piece(const std::string& piece, item_t<asio_ip::address>& it)
{
    if (piece.size() >= 2 && piece.front() == '"' && piece.back() == '"')
        return parse_single(piece.substr(1, piece.size() - 2), piece, it);
    if (piece.find_first_of(":.") != std::string::npos &&
        !std::all_of(piece.begin(), piece.end(), is_address_char)) {
        if (const size_t dash = piece.find('-'); dash != std::string::npos)
            return parse_address_range(piece, dash, it);
        if (const size_t slash = piece.find('/'); slash != std::string::npos)
            return parse_network(piece, slash, it);
    }
    parse_single(piece, piece, it);
}

// ---- cursor shared by both kinds ----

template <class Member>
struct range_impl {
    using item = item_t<Member>;
    std::list<item> valid, invalid;
    typename std::list<item>::iterator current;
    typename std::vector<Member>::const_iterator position;
    std::string cur, high;

    void load()
    {
        if (current == valid.end())
            return;
        position = current->members.begin();
        cur = current->low;
        high = current->high;
    }
    void rewind()
    {
        current = valid.begin();
        load();
    }
    bool at_end() const { return current == valid.end(); }
    void next()
    {
        if (at_end())
            return;
        if (current->kind == kind_single) {
            if (++position == current->members.end()) {
                ++current;
                load();
            }
        } else if (current->kind == kind_range) {
            if (cur == high) {
                ++current;
                load();
            } else {
                increment(cur);
            }
        } else {
            BUG_exception::raise("unsupported range type");
        }
    }
};

}  // namespace

struct address_range::impl_t : range_impl<asio_ip::address> {};
struct mac_range::impl_t : range_impl<std::string> {};

address_range::address_range(const std::string& text) : impl_(std::make_shared<impl_t>())
{
    parse_all(*impl_, text, parse_address_piece);
}

std::string address_range::to_string() const { return join_texts(impl_->valid); }
std::string address_range::invalid_to_string() const { return join_texts(impl_->invalid); }
void address_range::rewind() { impl_->rewind(); }
bool address_range::at_end() const { return impl_->at_end(); }
void address_range::next() { impl_->next(); }

boost::asio::ip::address address_range::current() const
{
    if (impl_->at_end())
        BUG_exception::raise("invalid address_range iterator (range at end)");
    const auto& it = *impl_->current;
    if (it.kind == kind_single) {
        if (impl_->position == it.members.end())
            BUG_exception::raise("invalid address_range iterator (address at end)");
        return *impl_->position;
    }
    if (it.kind == kind_range)
        return bytes_address(impl_->cur);
    BUG_exception::raise("unsupported range format");
}

uint64_t address_range::size() const
{
    uint64_t total = 0;
    for (const auto& it : impl_->valid) {
        uint64_t n = 0;
        if (it.kind == kind_single)
            n = it.members.size();
        else if (it.kind == kind_range)
            n = it.low.size() == 4 ? uint64_t(tail32(it.high)) - tail32(it.low) + 1 : tail_count(it.low, it.high);
        else
            BUG_exception::raise("unsupported address range format");
        total = saturating_add(total, n);
    }
    return total;
}

bool address_range::contains(const boost::asio::ip::address& address) const
{
    for (const auto& it : impl_->valid) {
        if (it.kind == kind_range) {
            if (address_compare(it.members[0], address) <= 0 && address_compare(address, it.members[1]) <= 0)
                return true;
        } else if (it.kind == kind_single) {
            for (const auto& m : it.members)
                if (m.is_v4() == address.is_v4() && address_compare(m, address) == 0)
                    return true;
        } else {
            BUG_exception::raise("unsupported address range format");
        }
    }
    return false;
}

bool address_range::contains(const std::string& text) const { return contains(address_literal(text)); }

// ---- MAC ----

std::string parse_mac(const std::string& text)
{
    std::string out;
    unsigned value = 0, digits = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') {
            out.push_back(static_cast<char>(value));
            value = digits = 0;
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c)) || digits == 2)
            parse_exception::raise("invalid mac-address \"%.*s\"", static_cast<int>(text.size() - i), text.c_str() + i);
        value = value * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                                       ? c - '0'
                                                       : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
        ++digits;
    }
    out.push_back(static_cast<char>(value));
    return out;
}

std::string format_mac(const std::string& bytes)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        if (!out.empty())
            out += ':';
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

namespace {
void parse_mac_piece(const std::string& piece, item_t<std::string>& it)
{
    const size_t dash = piece.find('-');
    if (dash == std::string::npos) {
        it.kind = kind_single;
        it.members = {parse_mac(piece)};
        return;
    }
    std::string low = parse_mac(runtime::trimmed(piece.substr(0, dash))),
                high = parse_mac(runtime::trimmed(piece.substr(dash + 1)));
    if (low.size() != high.size())
        parse_exception::raise("mac address bounds size is different");
    if (low > high)
        parse_exception::raise("mac address left bound greater than right bound");
    it.kind = kind_range;
    it.low = low;
    it.high = high;
    it.members = {low, high};
}
}  // namespace

mac_range::mac_range(const std::string& text) : impl_(std::make_shared<impl_t>())
{
    parse_all(*impl_, text, parse_mac_piece);
}

std::string mac_range::to_string() const { return join_texts(impl_->valid); }
std::string mac_range::invalid_to_string() const { return join_texts(impl_->invalid); }
void mac_range::rewind() { impl_->rewind(); }
bool mac_range::at_end() const { return impl_->at_end(); }
void mac_range::next() { impl_->next(); }

std::string mac_range::current() const
{
    if (impl_->at_end())
        BUG_exception::raise("invalid mac_range iterator (range at end)");
    const auto& it = *impl_->current;
    if (it.kind == kind_single) {
        if (impl_->position == it.members.end())
            BUG_exception::raise("invalid mac_range iterator (address at end)");
        return format_mac(*impl_->position);
    }
    if (it.kind == kind_range)
        return format_mac(impl_->cur);
    BUG_exception::raise("unsupported range format");
}

uint64_t mac_range::size() const
{
    uint64_t total = 0;
    for (const auto& it : impl_->valid) {
        uint64_t n = 0;
        if (it.kind == kind_single) {
            n = it.members.size();
        } else if (it.kind == kind_range) {
            if (it.low.size() < 6 || it.low.size() != it.high.size())
                BUG_exception::raise("unsupported mac format");
            n = tail_count(it.low, it.high);
        } else {
            BUG_exception::raise("unsupported mac range format");
        }
        total = saturating_add(total, n);
    }
    return total;
}

}  // namespace network::utils
