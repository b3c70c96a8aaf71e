#include "cmd/kestrel-vitrine/app.h"

int main() { return 0; }
