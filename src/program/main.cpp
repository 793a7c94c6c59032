#include "program/program.h"

int main() {
    return qor::app::runProgram(qor::app::linuxPlatform());
}
