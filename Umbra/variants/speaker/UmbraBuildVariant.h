// Names of the speaker build (VeyraSpeaker.driver): the devices present
// themselves as a speaker.
#pragma once

#define kBoxNameDefault_Text "VeyraSpeaker Box"
#define kDeviceUID_Text "VeyraSpeaker_UID"
#define kDevice2UID_Text "VeyraSpeaker_2_UID"
#define kBoxModelName_Text "VeyraSpeaker"
#define kBundleID_Text "com.ondrel.audio.speaker"
#define kDeviceName_Text "Veyra Speaker"
#define kDevice2Name_Text "Veyra Speaker Mirror"
#define kDeviceModelUID_Text "VeyraSpeaker_ModelUID"
