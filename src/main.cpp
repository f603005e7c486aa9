/*
 * Process entry: builds the application through app_builder and hands it to the shell's run.
 */
#include "src/shell/lib.hpp"

int main() { kavelo::run(kavelo::app_builder()); }
