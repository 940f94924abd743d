#include "cli/brevlo.h"

int main(int argc, char** argv) { return brevlo::Brevlo::main(argc, argv); }
