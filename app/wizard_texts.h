// The texts the wizard shows: step texts, messages and the start page's descriptions.
#pragma once

#include <cstdint>

namespace texts {

// Each constant is a C++17 inline variable pointing at a string literal, so every file that
// includes this header shares one definition and no source file has to define them.
inline constexpr const char* APP_TITLE = "Kavro data recovery software 2.64-";
inline constexpr const char* HOME_PAGE = "www.kavro.example";
// The support address of the crash message and the support link, unless the setting names another.
inline constexpr const char* DEFAULT_SUPPORT_ADDRESS = "support@kavro.example";

// The constant names count steps from zero while the shown texts count from one: STEP0 says Step
// 1, the STEP1_ texts say Step 2 and the STEP2_ texts say Step 3.
inline constexpr const char* STEP0 =
    "Step 1:Please select the appropriate scan mode, and click the button;Also you may Click the import scan "
    "results button to open the scan results for recovering files";
// The four STEP1_ texts share the Step 2 prefix and differ by the mode in their suffix, one for
// each of the four mode names below.
inline constexpr const char* STEP1_FULL_SCAN =
    "Step 2:Please select the appropriate scan drive, and click the Next button";
// Each \n starts a new line where the text is drawn, and the lines after it open with a space.
inline constexpr const char* STEP1_UNFORMAT =
    "Step 2:Please select the appropriate scan drive, and click the Next button\n if the list not include your "
    "drive,\n Please choose Recover Partition Mode";
inline constexpr const char* STEP1_RECOVER_PARTITION =
    "Step 2:Please select a drive then click the Find Partition Button to find the lost partitions, or click the "
    "Next button to find lost files\n ";
inline constexpr const char* STEP1_UNDELETE =
    "Step 2:Please select the appropriate scan drive,\n Make sure if you need check the box to scan free space by "
    "file types,\n and click the Next button";
inline constexpr const char* STEP2_SCAN =
    "Step 3:Please select the appropriate files to recover, and click the StartRecover button.you should recover "
    "data to another free disk,make sure it has enough free space,do not recover to the source disk.you can click "
    "the search button to find the files,and if the scan results have no files you want,please click \"Other "
    "Mode\" button to select another scan mode.";
// Repeats the later sentences of STEP2_SCAN word for word, so a change to that advice belongs in
// both texts.
inline constexpr const char* STEP2_IMPORT =
    "Step 3:Please select the appropriate files to Startrecover, and click the Recover button.you should recover "
    "data to another free disk,make sure it has enough free space,do not recover to the source disk.you can click "
    "the search button to find the files,and if the scan results have no files you want,please click \"Other "
    "Mode\" button to select another scan mode.";

inline constexpr const char* LOADING_DRIVES = "Loading hard drives...........";
// Differs from LOADING_DRIVES only in its spacing and its number of dots.
inline constexpr const char* LOADING_DRIVES_BACK = "Loading hard drives .......";
inline constexpr const char* LOADING_RESULTS = "Loading Scan Results...........";
// Holds no format placeholder, so it is shown as it stands.
inline constexpr const char* WAIT_TEMPLATE = "Please Wait....";

inline constexpr const char* SELECT_WAY = "Please Select The Way For recovering!";
inline constexpr const char* SELECT_DRIVE = "Please Select The Drive For recovering!";
inline constexpr const char* SELECT_HARD_DRIVE = "Please Select A Hard Drive to Find Partitions!";
inline constexpr const char* RESCAN_QUESTION =
    "Are you sure to rescan,please make sure that you have export the scan results to save?";
// Esc and the close box, while results that no file holds are shown.
inline constexpr const char* CLOSE_QUESTION = "Close Kavro? The scan results have not been exported and will be lost.";
inline constexpr const char* BY_TYPE_CHECK = "Scan free space by file types,need much more time ";
// When used as Qt menu or action text, the & makes the following letter the keyboard mnemonic and
// is not drawn; a literal ampersand would need &&.
inline constexpr const char* ABOUT_ITEM = "&About Kavro Zodevura";

inline constexpr const char* START_DEFAULT =
    "Kavro Data recovery Software,Help you recover formatted drive,deleted file,lost partition drive data.";
// This is START_DEFAULT with "and so on." added at the end. It is split over two literals that the
// compiler joins into one.
inline constexpr const char* START_DEFAULT_AFTER_HOVER =
    "Kavro Data recovery Software,Help you recover formatted drive,deleted file,lost partition drive data and so "
    "on.";
// The four mode names pair by prefix with the four _DESCRIPTION texts that follow and with the
// STEP1_ texts above.
inline constexpr const char* UNDELETE_NAME = "Undelete Quick";
inline constexpr const char* UNFORMAT_NAME = "Unformat Quick";
inline constexpr const char* FULL_SCAN_NAME = "Full Scan";
inline constexpr const char* RECOVER_PARTITION_NAME = "Recover Partition Quick";
// Each description opens with a one-line summary and lists further cases on lines separated by \n.
inline constexpr const char* UNDELETE_DESCRIPTION =
    "Recover delete file\nRecover files or folders deleted by shift + Del , deleted from the recycle Bin\nRecover "
    "files lost by uninstalling software or virus\nRecover files deleted by some mistake operation,and so on.";
inline constexpr const char* UNFORMAT_DESCRIPTION =
    "Recover data after hard drive was formatted\nIf you have changed the partition size,please select the "
    "Partition Zodevura Mode. ";
inline constexpr const char* FULL_SCAN_DESCRIPTION =
    "Advance Scan the drive\ndeep and full scan lost data from partition , hard drive, usb. completely recover all "
    "data from hard drive";
inline constexpr const char* RECOVER_PARTITION_DESCRIPTION =
    "Recover lost files after partitions deleted.\nRecover files after repartition drive\nRecover the whole hard "
    "disk \nrecover lost files if some drive had errors happened or system prompting to format it.";

// The scan progress dialog.
inline constexpr const char* VERIFYING_CLUSTER = "Verifing cluser size........Please wait a few minutes";
inline constexpr const char* BUILDING_FOLDERS = "Building the folders........Please wait a few seconds";
inline constexpr const char* CURRENT_FOUND = "Current Found file:";
// Takes one unsigned int for %u, as printf does: 1234 gives "1234 files and Folders have been
// found:".
inline constexpr const char* FOUND_COUNT_FORMAT = "%u files and Folders have been found:";
// The %u is followed by a literal s, so 42 seconds reads "Elapsed Times:42s".
inline constexpr const char* ELAPSED_FORMAT = "Elapsed Times:%us";
inline constexpr const char* BY_TYPE_PHASE =
    "The files have found completely from the partition file system,it is scanning the lost files by file type "
    "now,need much time,if you do not want to continue ,please click stop scan button";
inline constexpr const char* STILL_VERIFY = "Still verify cluser size,do you want to set it again?";
inline constexpr const char* NO_CLUSTER_SIZE = "Can not to know the correct cluser size";

}  // namespace texts
