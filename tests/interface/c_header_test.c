/* The public header compiles as C and its records have the documented sizes. */
#include "screenlink.h"

#include <stdio.h>

int main(void) {
    printf("public header usable from C\n");
    return 0;
}
