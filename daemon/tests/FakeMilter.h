// A fake libmilter context for driving the callbacks in-process: it holds
// the private pointer and records every change asked of Sendmail. The
// smfi_* functions defined here take the place of libmilter's in the one
// program that includes this header (include it from one source file only).
#pragma once

#include <libmilter/mfapi.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace fakemilter {

struct FakeContext {
    void* priv = nullptr;
    std::vector<std::string> changes;  // "add N: V", "change N i V", "delete N i", "body <bytes>"
    std::string newBody;
    int refuseBodyCall = 0;  // the n-th smfi_replacebody call fails (from 1)
    int bodyCalls = 0;
    bool throwOnAdd = false;
    int throwOnGetPriv = 0;  // so many smfi_getpriv calls throw
    std::map<std::string, std::string> macros;  // what smfi_getsymval finds
};

inline FakeContext& fake(SMFICTX* ctx)
{
    return *reinterpret_cast<FakeContext*>(ctx);
}

inline SMFICTX* ctxOf(FakeContext& f)
{
    return reinterpret_cast<SMFICTX*>(&f);
}

}  // namespace fakemilter

extern "C" {
void* smfi_getpriv(SMFICTX* ctx)
{
    fakemilter::FakeContext& f = fakemilter::fake(ctx);
    if (f.throwOnGetPriv > 0 && f.throwOnGetPriv-- > 0) throw std::runtime_error("getpriv");
    return f.priv;
}
char* smfi_getsymval(SMFICTX* ctx, char* name)
{
    auto& macros = fakemilter::fake(ctx).macros;
    auto it = macros.find(name);
    return it == macros.end() ? nullptr : &it->second[0];
}
int smfi_setpriv(SMFICTX* ctx, void* data)
{
    fakemilter::fake(ctx).priv = data;
    return MI_SUCCESS;
}
int smfi_addheader(SMFICTX* ctx, char* name, char* value)
{
    if (fakemilter::fake(ctx).throwOnAdd) throw std::runtime_error("add");
    fakemilter::fake(ctx).changes.push_back(std::string("add ") + name + ": " + value);
    return MI_SUCCESS;
}
int smfi_chgheader(SMFICTX* ctx, char* name, int index, char* value)
{
    fakemilter::fake(ctx).changes.push_back((value ? "change " : "delete ") + std::string(name) + " " +
                                            std::to_string(index) + (value ? std::string(" ") + value : ""));
    return MI_SUCCESS;
}
int smfi_replacebody(SMFICTX* ctx, unsigned char* bytes, int length)
{
    fakemilter::FakeContext& f = fakemilter::fake(ctx);
    if (++f.bodyCalls == f.refuseBodyCall) return MI_FAILURE;
    f.changes.push_back("body " + std::to_string(length));
    f.newBody.append(reinterpret_cast<char*>(bytes), static_cast<size_t>(length));
    return MI_SUCCESS;
}
}
