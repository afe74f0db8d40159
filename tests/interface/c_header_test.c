/* The public header compiles as C and the composition works through the
 * shared library: a playlist with a program, panels and units, then freed. */
#include "screenlink.h"

#include <stdint.h>
#include <stdio.h>

/* Counts every failed CHECK; main returns 1 when it is not zero, so one run reports every failed
   check before failing. */
static int failures = 0;

/* Prints the file, line and text of a false condition and goes on rather than stopping; the
   do/while(0) makes the macro one statement, so it can stand before an else. */
#define CHECK(cond)                                                  \
    do {                                                             \
        if (!(cond)) {                                               \
            printf("%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                              \
        }                                                            \
    } while (0)

int main(void) {
    void* playlist = create_playlist(1920, 1080, 0);
    CHECK(playlist != NULL);
    /* AREA_ORDER is traced through the run: 0 on a new playlist, 1 after the video area, 2 after
       the picture and audio, 3 after the animation. */
    CHECK(AREA_ORDER == 0);

    void* program = create_program("main", "#000000");
    CHECK(program != NULL);

    void* video = create_video();
    CHECK(add_video_unit(video, 50, 0, 0, 10, "/media/clip.mp4", "") == 0);
    CHECK(add_video(program, video, 0, 0, 1920, 540, 0, 0, 0, "", "") == video);
    CHECK(AREA_ORDER == 1);
    delete_video(video);

    void* pic = create_pic();
    CHECK(add_pic_unit(pic, 5, 0, 1, "/media/a.png") == 0);
    /* A null picture path is refused with -1. */
    CHECK(add_pic_unit(pic, 5, 0, 1, NULL) == -1);
    CHECK(add_pic(program, pic, 0, 540, 1920, 540, 0) == pic);
    delete_pic(pic);

    void* audio = create_audio();
    CHECK(add_audio_unit(audio, 80, "/media/a.mp3") == 0);
    CHECK(add_audio(program, audio) == audio);
    delete_audio(audio);
    CHECK(AREA_ORDER == 2);

    /* A failed panel builder: all bits set, the counter unchanged. */
    void* border = create_broder();
    void* failed = add_broder(program, border, 0, 0, 1, 1, 0, NULL);
    CHECK(failed == SL_FAILED_HANDLE);
    CHECK((intptr_t)failed == -1);
    CHECK(AREA_ORDER == 2);
    delete_broder(border);
    CHECK(add_animation(program, 0, 0, 8, 8, 0, 0, 0, 0, "up", 1, "#fff", 0, "/m/s.gif", "gif") == 0);
    CHECK(AREA_ORDER == 3);

    /* Null strings are passed here for the four text arguments. */
    CHECK(add_program_in_playlist(playlist, program, 0, 30, NULL, NULL, NULL, NULL, 127) == 0);
    CHECK(set_playlist_style(playlist, 1, 8, 0, 0, 20, 0, 0) == 0);

    void* unused = create_program("unused", "#fff");
    delete_program(unused);
    /* Creating and deleting another program leaves AREA_ORDER at 0. */
    CHECK(AREA_ORDER == 0);
    /* Each delete function is also called with null and must simply return. */
    delete_program(NULL);
    delete_nvr(NULL);
    delete_playlist(NULL);
    delete_playlist(playlist);

    printf("public header usable from C; composition: %d failed checks\n", failures);
    return failures == 0 ? 0 : 1;
}
