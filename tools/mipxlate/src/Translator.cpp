#include "mipxlate/Translator.h"

#include "FunctionWriter.h"

#include "abi_names/abi_names.h"
#include "elfsift_analyzer/LibraryFunctionClassifier.h"

namespace mipxlate {

using xlate::format;

std::string entrySymbol(const std::string& prefix, uint32_t address) {
    return format("mx_%sf_%08X", prefix.c_str(), address);
}

TranslatedFunction translateFunction(const FunctionRow& row, const SetContext& set,
                                     const WordReader& words) {
    xlate::FunctionWriter writer(row, set, words);
    return writer.run();
}

TranslatedFunction stubFunction(const FunctionRow& row, const SetContext& set,
                                const StubBinding& binding) {
    TranslatedFunction out;
    out.entries.push_back(row.start);
    // A handler stands in for the whole guest function, so from the call on
    // the thread's place is the function's return address, as a system
    // call's is the word after the instruction: a handler that leaves the
    // thread (a wait, a yield, guest code it starts) resumes it there with
    // its result in v0 instead of running the call again. A handler may
    // still move pc itself.
    out.code =
        format("// %s [0x%08X]: bound to %s handler %u\n"
               "void %s(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {\n"
               "    ctx->pc = ctx->gpr[31].u32[0];\n"
               "    ps2HostApi->%s[%u](rdram, ctx, runtime);\n"
               "}\n",
               binding.name.c_str(), row.start, binding.syscallTable ? "system-call" : "stub",
               binding.index, entrySymbol(set.symbolPrefix, row.start).c_str(),
               binding.syscallTable ? "syscallTable" : "stubTable", binding.index);
    return out;
}

std::optional<StubBinding> findStubBinding(const std::string& name) {
    // The analyzer's own name rule (one leading underscore tolerated), so
    // every name it lists as a stub binds to the handler it chose it for.
    const std::string_view stub = mipforge::findStubHandlerName(name);
    if (std::optional<size_t> i = veskar2::stubHandlerIndex(stub); i && !stub.empty())
        return StubBinding{false, static_cast<uint32_t>(*i), name};
    const std::string_view call = mipforge::findSyscallHandlerName(name);
    if (std::optional<size_t> i = veskar2::syscallHandlerIndex(call); i && !call.empty())
        return StubBinding{true, static_cast<uint32_t>(*i), name};
    return std::nullopt;
}

} // namespace mipxlate
