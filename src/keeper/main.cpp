// The keeper between the shell and its backend; see platform/keeper.hpp.
#include "platform/keeper.hpp"

int main(int argc, char** argv) { return dornix::platform::keeper::run_keeper(argc, argv); }
