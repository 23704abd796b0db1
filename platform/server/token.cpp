// Access tokens of Windows NT: a process's token stands for its account; the
// logged-on user's holds the administrators group when the machine's user
// is an administrator, the system account's always does.
#include "server.h"

namespace server {

namespace {

struct Token : Object {
    static constexpr proto::ObjectType kType = proto::ObjectType::Token;
    Token() : Object(kType) {}
    proto::Account account = proto::Account::User;
};

}  // namespace

void On(Connection& c, const proto::OpenToken& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    if (!s.IsNt()) return s.Fail<proto::OpenToken>(c, 120);  // ERROR_CALL_NOT_IMPLEMENTED
    auto process = s.LookupAs<Process>(c, request.process_handle);
    if (process == nullptr) return s.Fail<proto::OpenToken>(c, 6);
    auto token = std::make_shared<Token>();
    token->account = process->account;
    std::uint32_t handle = s.AddHandle(*c.thread->process, token, MapGenericRights(proto::ObjectType::Token, request.access), false);
    s.Reply<proto::OpenToken>(c, 0, {handle});
}

void On(Connection& c, const proto::QueryToken& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    std::uint32_t access = 0;
    auto token = s.LookupAs<Token>(c, request.handle, &access);
    if (token == nullptr) return s.Fail<proto::QueryToken>(c, 6);
    if (!s.Grants(access, 0x0008)) return s.Fail<proto::QueryToken>(c, 5);  // TOKEN_QUERY
    bool admin = token->account == proto::Account::System || s.config().user_is_admin;
    s.Reply<proto::QueryToken>(c, 0, {token->account, admin ? 1u : 0u});
}

}  // namespace server
