#include "failure/handler.h"

#include <cstdint>
#include <new>

#include "failure/errors.h"
#include "failure/report.h"

namespace inset {
namespace {

// The environment the fault reporter writes through; a fault arrives with
// nothing but the fault itself.
Env* fault_env = nullptr;

[[noreturn]] void OnAllocationFailure() { Raise<EOutOfMemory>(); }

void AppendAddress(FixedText& text, const void* address) {
  text.AppendHex(reinterpret_cast<std::uintptr_t>(address),
                 static_cast<int>(2 * sizeof address));
}

// Turns an OS fault into the report of its error class. Runs on the fault's
// own stack, so it uses fixed areas only.
void ReportFault(const Fault& fault) {
  Env& env = *fault_env;
  char message[512];
  FixedText text(message, sizeof message);
  const char* class_name = "EExternalException";
  if (fault.kind == Fault::Kind::kAccessViolation) {
    class_name = "EAccessViolation";
    char module_name[kModuleNameArea];
    std::uint32_t unused;
    text.Append("Access violation at address ");
    AppendAddress(text, fault.instruction);
    if (env.failure_output().ModuleOf(fault.instruction, module_name, sizeof module_name,
                                      &unused)) {
      text.Append(" in module '");
      text.Append(module_name);
      text.Append("'");
    }
    text.Append(". ");
    text.Append(fault.is_write ? "Write" : "Read");
    text.Append(" of address ");
    AppendAddress(text, fault.data_address);
  } else {
    int digits = 1;
    while (digits < 8 && (fault.code >> (4 * digits)) != 0) ++digits;
    text.Append("External exception ");
    text.AppendHex(fault.code, digits);
  }
  WriteReport(env, class_name, fault.instruction, {message, text.size()});
}

}  // namespace

int RunReported(Env& env, int argc, char** argv, void (*run)(Env& env)) {
  // Everything the process does happens inside this function: no static
  // object of the tool's has a constructor or destructor that can fail, so
  // there is no moment before or after this handler in which an error could
  // go unreported.
  fault_env = &env;
  std::set_new_handler(OnAllocationFailure);
  try {
    env.process().StartProcess(argc, argv, ReportFault);
    run(env);
    return 0;
  } catch (const Exception& error) {
    WriteReport(env, error.ClassName(), error.Address(), error.Message());
  } catch (const std::bad_alloc&) {
    // Out of memory in the C++ runtime itself, outside operator new.
    const EOutOfMemory error(nullptr);
    WriteReport(env, error.ClassName(), error.Address(), error.Message());
  }
  return 1;
}

}  // namespace inset
