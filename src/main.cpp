#include "platform/app_shell.hpp"

int main(int argc, char** argv) { return corvane::run_desktop_app(argc, argv); }
