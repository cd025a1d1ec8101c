#include "proto/a2s/report_commands.hpp"

#include <memory>

#include "proto/a2s/command_items.hpp"

namespace network::proto::a2s::commands {

namespace {

using w_t = command_items_t;
using self_t = const async_cmd;

// A threat report, refused by the word its status bits choose.
class virus_cmd : public written_cmd {
public:
    virus_cmd(uint32_t f, done_t done, write_t write)
        : written_cmd("VIRUS", "virus", std::move(done), std::move(write)), f_(f)
    {
    }
    std::string refusal_name() const override { return virus_refusal(f_); }

private:
    const uint32_t f_;
};

}  // namespace

const char* virus_refusal(uint32_t f)
{
    return static_cast<int32_t>(f) >= 0 && (f & 0x76E7E1E0u) == 0 ? "NOINFECTION" : "NOSCANERROR";
}

sh_async_cmd begin(const std::string& a, const std::string& b, uint32_t c, const std::string& d, uint32_t e, uint32_t f,
                   done_t done)
{
    return std::make_shared<written_cmd>("BEGIN", "begin", std::move(done),
                                         [=](w_t& w, self_t&) { w.q(a).q(b).d(c).q(d).d(e).d(f); });
}

sh_async_cmd end(const std::string& a, const std::string& b, uint32_t c, uint32_t d, done_t done)
{
    return std::make_shared<written_cmd>("END", "end", std::move(done),
                                         [=](w_t& w, self_t&) { w.q(a).q(b).d(c).d(d); });
}

sh_async_cmd virus(const std::string& a, const std::string& b, uint32_t c, uint32_t d, uint32_t e, uint32_t f,
                   const std::string& g, const std::string& h, const std::string& i, const std::string& j, done_t done,
                   const std::string& k, const std::string& l)
{
    return std::make_shared<virus_cmd>(f, std::move(done), [=](w_t& w, self_t& self) {
        w.q(a).q(b).d(c).d(d).d(e).d(f).q(g).q(h).q(i).q(j);
        if (self.version_at_least(3, 13))
            w.q(k).q(l);
    });
}

sh_async_cmd hips(const std::string& a, uint32_t b, const std::string& c, uint32_t d, const std::string& e, uint32_t f,
                  bool g, bool h, uint32_t i, const std::string& j, const std::string& k, done_t done,
                  const std::string& l, const std::string& m)
{
    return std::make_shared<written_cmd>("HIPSEVENT", "hipsevent", std::move(done), [=](w_t& w, self_t& self) {
        w.q(a).d(b).q(c).d(d).q(e).d(f).d(g).d(h).d(i).q(j).q(k);
        if (self.version_at_least(3, 13))
            w.q(l).q(m);
    });
}

sh_async_cmd job_executed(const if_command_client_t& client, uint32_t job, const std::string& s1, const std::string& s2,
                          const std::string& s3, const std::string& s4, done_t done)
{
    const bool long_form = client.proto_major() > 3 || (client.proto_major() == 3 && client.proto_minor() >= 1);
    return std::make_shared<written_cmd>("JOBEXECUTED", "job_executed", std::move(done), [=](w_t& w, self_t&) {
        w.d(job).q(s1).q(s3).q(s4);
        if (long_form)
            w.q(s2);
    });
}

sh_async_cmd statistics(const std::string& text, done_t done)
{
    return std::make_shared<written_cmd>("STATISTICS", "statistics", std::move(done),
                                         [=](w_t& w, self_t&) { w.r(text); });
}

sh_async_cmd iscan_state(const std::string& a, const std::string& b, const std::string& c)
{
    return std::make_shared<written_cmd>("ISCANSTATE", [=](w_t& w, self_t&) { w.q(a).q(b).q(c); });
}

sh_async_cmd iscan_stat(const std::string& a, const std::string& b)
{
    return std::make_shared<written_cmd>("ISCANSTAT", [=](w_t& w, self_t&) { w.q(a).r(b); });
}

sh_async_cmd c_start(uint32_t id, child_type_t kind, uint32_t c, const std::string& a, const std::string& b,
                     runtime::timestamp_t time)
{
    return std::make_shared<written_cmd>("CSTART", [=](w_t& w, self_t& self) {
        const child_type_t sent = !self.version_at_least(2, 7) && kind > 4 ? 4 : kind;
        w.t(time).d(id).d(sent).d(c).q(a).q(b);
    });
}

}  // namespace network::proto::a2s::commands
