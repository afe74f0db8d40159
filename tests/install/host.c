/* A host program as a host project writes it against the installed
 * packages: the public header and the shared library, nothing else. It
 * composes a playlist with one program and frees it. */
#include <screenlink.h>
#include <stdio.h>

int main(void) {
    void* playlist = create_playlist(1920, 1080, 3);
    void* program = create_program("host", "#000000");
    if (playlist == NULL || program == NULL) {
        fprintf(stderr, "cannot create a playlist\n");
        return 1;
    }
    if (add_program_in_playlist(playlist, program, 0, 30, "", "", "", "", 127) != 0) {
        fprintf(stderr, "cannot add a program\n");
        return 1;
    }
    delete_playlist(playlist);
    printf("host program: playlist composed and freed; ControllerData is %u bytes\n",
           (unsigned)sizeof(ControllerData));
    return 0;
}
