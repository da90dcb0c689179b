/*
 * Refuses each import: importSave returns false with the reason in error and uses no other
 * argument.
 */
#include "veskar2/save_import.h"

namespace veskar2 {

bool importSave(const std::filesystem::path&, const std::filesystem::path&, const ImportOptions&,
                std::string&, std::string& error) {
    error = "importing saves is not available in this build yet";
    return false;
}

} // namespace veskar2
