// A chosen picture becomes the bot's avatar: drawn into a 256 × 256 square (cropped to its
// centre) and sent as a PNG data URL, the form the application stores.
export const kAvatarSize = 256;

// The square of the source to draw: the largest centred square.
export function centreSquare(width: number, height: number): { x: number; y: number; side: number } {
  const side = Math.min(width, height);
  return { x: Math.floor((width - side) / 2), y: Math.floor((height - side) / 2), side };
}

function readDataURL(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onerror = () => reject(reader.error ?? new Error("read failed"));
    reader.onload = () => resolve(String(reader.result ?? ""));
    reader.readAsDataURL(file);
  });
}

export async function avatarFromFile(file: File): Promise<string> {
  const img = new Image();
  img.src = await readDataURL(file);
  await img.decode();
  const canvas = document.createElement("canvas");
  canvas.width = kAvatarSize;
  canvas.height = kAvatarSize;
  const ctx = canvas.getContext("2d");
  if (!ctx) throw new Error("no canvas");
  const { x, y, side } = centreSquare(img.naturalWidth, img.naturalHeight);
  ctx.drawImage(img, x, y, side, side, 0, 0, kAvatarSize, kAvatarSize);
  return canvas.toDataURL("image/png");
}
