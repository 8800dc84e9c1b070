/* A program the hardening checks are shown on: built with the project's flags its one
   function guards its array with the stack protector and copies into it with a checked
   copy; built bare it has neither. It is compiled, never run. */
#include <stdio.h>
#include <string.h>

static int __attribute__((noinline)) greet(const char *name) {
    char line[64];
    memcpy(line, name, strlen(name) + 1);
    return puts(line);
}

int main(int argc, char **argv) {
    return greet(argc > 1 ? argv[1] : "probe") < 0;
}
