// Requests of the command-line tool: what runs on the machine, its named
// objects, the log and shutting the machine down.
#include "server.h"
#include "services.h"

namespace server {

void On(Connection& c, const proto::ListProcesses&, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    std::string text;
    for (const auto& [id, process] : s.processes()) {
        text += "process " + std::to_string(id) + " parent " + std::to_string(process->parent_id) +
                " linux " + std::to_string(process->linux_pid) + " " +
                (process->account == proto::Account::System ? "SYSTEM" : s.config().user) + " " +
                process->image + "\n";
        for (const auto& thread : process->threads) text += "  " + thread->Describe() + "\n";
    }
    s.Reply<proto::ListProcesses>(c, 0, {}, wire::AsBytes(text));
}

void On(Connection& c, const proto::ListObjects&, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    std::string text;
    for (const auto& object : Names().All()) text += object->Describe() + "\n";
    s.Reply<proto::ListObjects>(c, 0, {}, wire::AsBytes(text));
}

void On(Connection& c, const proto::Shutdown&, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    s.Log("shutdown requested");
    s.Reply<proto::Shutdown>(c, 0);
    // Services that accept it hear of the shutdown before their processes end.
    StopServicesThenShutdown(s);
}

void On(Connection& c, const proto::MachineLog&, wire::Bytes data, std::vector<int>&) {
    Server& s = TheServer();
    std::string line(reinterpret_cast<const char*>(data.data()), data.size());
    for (char& ch : line)
        if (ch == '\n' || ch == '\r') ch = ' ';
    s.Log(line);
    s.Reply<proto::MachineLog>(c, 0);
}

}  // namespace server
