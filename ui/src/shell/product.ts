// The product's name as every window shows it, in both interface languages.
export const PRODUCT_NAME = 'OrvaneVelmora';
