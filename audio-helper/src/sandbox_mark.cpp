// Linked into the sandbox build only. tools/make-sandbox looks for this text
// in the executable it is given and refuses one without it: the shipped build
// placed in a sandbox root would act on this machine's own /Library and
// /Users, not on the sandbox's.
extern "C" {
extern const char veyra_helper_sandbox_mark[];
[[gnu::used]] const char veyra_helper_sandbox_mark[] =
    "veyra-audio-helper-sandbox-build: every path below the folder that holds this executable";
}
