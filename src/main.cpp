/*
 * Hands the arguments to vorn::run and exits with its result.
 */
#include "app/core.hpp"

int main(int argc, char** argv) { return vorn::run(argc, argv); }
