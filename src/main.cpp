#include "src/shell/lib.hpp"

int main() { kavelo::run(); }
