#include "src/lib.hpp"

int main() { kavelo::run(); }
