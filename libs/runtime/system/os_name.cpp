#include "runtime/system/sysinfo.hpp"

namespace runtime::sysinfo {

namespace {

struct named_t {
    uint32_t value;
    const char* text;
};

// The text of `value` in `table`, or `other`.
template <size_t N>
const char* lookup(const named_t (&table)[N], uint32_t value, const char* other = "")
{
    for (const auto& e : table)
        if (e.value == value)
            return e.text;
    return other;
}

const named_t posix_systems[] = {{0x00, "Posix/unknown"}, {0x01, "Linux"},   {0x02, "SunOS"},
                                 {0x03, "HP-UX"},         {0x04, "AIX"},     {0x05, "Android"},
                                 {0x80, "FreeBSD"},       {0x81, "NetBSD"},  {0x82, "OpenBSD"},
                                 {0x83, "macOS"}};
const named_t android_kinds[] = {{0, ""}, {1, " Phone"}, {2, " Tabblet"}};
const named_t macos_versions[] = {{1, " Tiger"},         {2, " Leopard"},  {3, " Snow Leopard"},
                                  {4, " Lion"},          {5, " Mountain Lion"}, {6, " Mavericks"},
                                  {7, " Yosemite"},      {8, " El Capitan"},    {9, " Sierra"},
                                  {10, " High Sierra "}, {11, " Mojave"},       {12, " Catalina"},
                                  {13, " Big Sur"}};
const named_t nt4_editions[] = {{1, "Workstation"}, {0x81, "Server"}, {0x82, "Advanced Server"},
                                {0x83, "Enterprise Server"}};
const named_t w2000_editions[] = {{1, "Workstation"}, {0x81, "Server"}, {0x82, "Advanced Server"},
                                  {0x83, "Datacenter Server"}};
const named_t xp_editions[] = {{1, "Home Edition"}, {2, "Professional"}};
const named_t server_editions[] = {{1, " Workstation"},        {0x81, " Standard Edition"},
                                   {0x82, " Web Edition"},     {0x83, " Enterprise Edition"},
                                   {0x84, " Datacenter Edition"}, {0x85, " Storage Server"},
                                   {0x86, " Compute Cluster"}, {0x88, " Foundation"},
                                   {0x89, " Essentials"}};
const named_t client_editions[] = {{2, "Basic"},    {3, "Home Premium"}, {4, "Enterprise"},
                                   {5, "Business"}, {6, "Ultimate"},     {7, "Professional"}};
const named_t windows8_editions[] = {{4, " Enterprise"}, {7, " Pro"}};

const char* desktop_edition(uint32_t type)
{
    if (type == 7)
        return " Pro";
    if (type == 3)
        return " Home";
    if (type == 4)
        return " Enterprise";
    if (type == 10)
        return " Education";
    return "";
}

void append_nt(std::string& out, uint32_t code)
{
    const uint32_t version = (code >> 8) & 0xFF, type = code & 0xFF;
    out += "Windows ";
    if (version >= 0x0E) {
        if (type & 0x80)
            out.append("Server").append(lookup(server_editions, type));
        else
            out.append(version <= 0x19 ? "10" : version == 0x1A ? "11" : "12+").append(desktop_edition(type));
        return;
    }
    bool arch = true;
    switch (version) {
    case 0x01: out += "NT 3.51"; arch = false; break;
    case 0x02: out.append("NT 4.0 ").append(lookup(nt4_editions, type)); arch = false; break;
    case 0x03: out.append("2000 ").append(lookup(w2000_editions, type)); arch = false; break;
    case 0x04: out.append("XP ").append(lookup(xp_editions, type)); break;
    case 0x05: out.append("2003 ").append(lookup(server_editions, type)); break;
    case 0x06: out.append("Vista ").append(lookup(client_editions, type, "Starter")); break;
    case 0x07: out.append("Server 2008 ").append(lookup(server_editions, type)); break;
    case 0x08: out.append("7 ").append(lookup(client_editions, type, "Starter")); break;
    case 0x09: out.append("Server 2008 R2 ").append(lookup(server_editions, type)); break;
    case 0x0A: out.append("8").append(lookup(windows8_editions, type)); break;
    case 0x0B: out.append("Server 2012 ").append(lookup(server_editions, type)); break;
    case 0x0C: out.append("8.1").append(lookup(windows8_editions, type)); break;
    case 0x0D: out.append("Server 2012 R2 ").append(lookup(server_editions, type)); break;
    default: out += "NT/unknown"; break;
    }
    if (arch) {
        const uint32_t platform = (code >> 16) & 0x7FFF;
        out += platform == 0x0223 ? " x64" : platform == 0x0213 ? " IA64" : " x86";
    }
}

void append_windows(std::string& out, uint32_t code)
{
    const uint32_t family = (code >> 16) & 0xFF, line = family & 0x0F, architecture = family >> 4;
    const uint32_t version = (code >> 8) & 0xFF;
    if (family == 0) {
        out += "Windows/unknown";
    } else if (line == 1) {
        out += architecture == 0 && version == 1 ? "Windows CE" : "Win32s";
    } else if (line == 2) {
        const named_t nine_x[] = {{1, "Windows 95"}, {2, "Windows 98"}, {3, "Windows Me"}};
        out += architecture == 0 ? lookup(nine_x, version, "Windows9x/unknown") : "Windows9x/unknown";
    } else if (line == 3) {
        append_nt(out, code);
    } else {
        out += " x86";  // a line this table does not know
    }
}

}  // namespace

std::string os_name(uint32_t code)
{
    std::string out;
    const uint32_t platform_class = (code >> 24) & 0x7F;
    if (platform_class == 0)
        return "unknown";
    if (platform_class == 2) {
        append_windows(out, code);
        return out;
    }
    if (platform_class != 1)
        return " x86";
    const uint32_t system = (code >> 16) & 0xFF, version = (code >> 8) & 0xFF;
    out += lookup(posix_systems, system, " x86");
    if (system == 0x05)
        out += lookup(android_kinds, version, " Unknown");
    if (system == 0x83) {
        out += lookup(macos_versions, version);
        if (code & 0x80)
            out += " Server";
    }
    return out;
}

}  // namespace runtime::sysinfo
