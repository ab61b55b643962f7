// A PostgreSQL administrator of the test's own on the test cluster: the role a setup or repair
// logs in with, so that its password is one the test knows (and can search for).
#pragma once

#include <string>

namespace vtro::testhilfe {

// Creates (or re-creates) a superuser `name` that logs in with `kennwort`; "" or the error.
std::string AdminAnlegen(const std::string& name, const std::string& kennwort);
// Drops it again (when there).
void AdminEntfernen(const std::string& name);

}  // namespace vtro::testhilfe
