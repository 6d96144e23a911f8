// Files attached in the composer become message parts: images as "image_base64", anything
// else as "file_base64", each with its name and media type.
import type { MessagePart } from "../../api/generated";

// The part of a file read as a data URL ("data:<type>;base64,<data>"); null when the text is
// not such a URL.
export function partFromDataURL(name: string, type: string, dataURL: string): MessagePart | null {
  const m = /^data:([^;,]*)(;[^,]*)?,(.*)$/s.exec(dataURL);
  if (!m || !(m[2] ?? "").includes(";base64")) return null;
  const mediaType = (type || m[1] || "application/octet-stream").toLowerCase();
  return {
    type: mediaType.startsWith("image/") ? "image_base64" : "file_base64",
    base64: m[3],
    mediaType,
    name,
  };
}

export function readFilePart(file: File): Promise<MessagePart> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onerror = () => reject(reader.error ?? new Error("read failed"));
    reader.onload = () => {
      const part = partFromDataURL(file.name, file.type, String(reader.result ?? ""));
      if (part) resolve(part);
      else reject(new Error("read failed"));
    };
    reader.readAsDataURL(file);
  });
}

// What a part shows in the list: its file name, else its kind.
export function partLabel(p: MessagePart, image: string, file: string): string {
  if (p.name) return p.name;
  return p.type.startsWith("image") ? image : file;
}
