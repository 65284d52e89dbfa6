// Names of the microphone build (VeyraMic.driver): the devices present
// themselves as a microphone.
#pragma once

#define kBoxNameDefault_Text "VeyraMic Box"
#define kDeviceUID_Text "VeyraMic_UID"
#define kDevice2UID_Text "VeyraMic_2_UID"
#define kBoxModelName_Text "VeyraMic"
#define kBundleID_Text "com.ondrel.audio.mic"
#define kDeviceName_Text "Veyra Mic"
#define kDevice2Name_Text "Veyra Mic Mirror"
#define kDeviceModelUID_Text "VeyraMic_ModelUID"
