/* A C host program whose own globals bear the names of the library's UDP
 * stamp (code, sign, fingerprint), with other data on both sides of them.
 * The library must never write them: not when it is loaded, not when the
 * stamp is set or renewed, not when it is unloaded at exit.
 *
 *   globals_host BARCODE PID
 *
 * Sets the stamp, makes one provisioning call to the controller named by
 * BARCODE and PID (its reply renews the stamp's code), and prints the code
 * that the library then holds as "code=<code>". Exits 0 when the call
 * succeeded and every global kept its value; 2 to 4 otherwise. */
#include <screenlink.h>
#include <stdio.h>
#include <string.h>

int before_code[8] = {11, 12, 13, 14, 15, 16, 17, 18};
int code = 1234;
int after_code[8] = {21, 22, 23, 24, 25, 26, 27, 28};
long sign = 4321;
char fingerprint[48] = "the host's own fingerprint";
int after_fingerprint[8] = {31, 32, 33, 34, 35, 36, 37, 38};

static int intact(const char* when) {
    int ok = code == 1234 && sign == 4321 &&
             strcmp(fingerprint, "the host's own fingerprint") == 0;
    for (int i = 0; i < 8; ++i)
        ok = ok && before_code[i] == 11 + i && after_code[i] == 21 + i &&
             after_fingerprint[i] == 31 + i;
    if (!ok)
        printf("globals changed %s: code=%d sign=%ld fingerprint=%.47s\n", when, code, sign,
               fingerprint);
    return ok;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: globals_host BARCODE PID\n");
        return 1;
    }
    if (!intact("before main")) return 2;
    set_udp_stamp("fp-host", "sig-host");
    const int rc = set_screen_shadow_net_ip(argv[1], argv[2], "198.51.100.200", "255.255.255.0");
    char out[SL_TEXT_CAPACITY];
    out[0] = '\0';
    get_udp_stamp(argv[1], argv[2], out, 0);
    printf("rc=%d\ncode=%s\n", rc, out);
    if (!intact("by the calls")) return 3;
    return rc == 0 ? 0 : 4;
}
