// Pictures loaded from resources: what a handle of LoadImageA stands for,
// for the controls that show one and for drawing them.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace win32 {

struct Image {
    UINT type = IMAGE_BITMAP;  // IMAGE_BITMAP, IMAGE_ICON or IMAGE_CURSOR
    UINT id = 0;               // the resource's number
    int width = 0;
    int height = 0;
    std::string data;  // the bitmap (without its file header) or the icon file; empty for the system's
    bool shared = false;
};

// The picture of a live handle; false for anything else.
bool FindImage(HANDLE handle, Image& out);

// "icon 32513 32x32", "bitmap 302 15x13", or "image ?" for an unknown handle.
std::string DescribeImage(HANDLE handle);

// The pictures of a live image list, by index; false for anything else
// (image_list.cpp).
bool ImageListImages(HIMAGELIST himl, std::vector<Image>& out);

}  // namespace win32
