#include "program/program.h"

int main() {
    return qor::program::runProgram(qor::program::linuxPlatform());
}
