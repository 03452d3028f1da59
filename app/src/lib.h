// The application's entry into the framework.
#pragma once

namespace qev_app {

// Registers what the bundle can reach natively and runs the launcher; the exit code.
int main_entry();

}  // namespace qev_app
